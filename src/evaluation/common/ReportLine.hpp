#pragma once
// evaluation/common: what every evaluation report writes with: the sample rate, the line printer
// and the fixed-width column rules. It includes no other family.
//
// The line printer the evaluation reports write through: one finished line in, nothing out (an
// empty text is an empty line). The separation report and its scene section share this type.
#include <functional>
#include <string>

using ReportLinePrinter = std::function<void(const std::string&)>;
