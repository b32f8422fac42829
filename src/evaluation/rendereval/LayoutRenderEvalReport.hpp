#pragma once
// evaluation/rendereval: RENDER_EVAL, the layout renderer judged against the shipped role map
// section by section, and its section X, the crossfade of a plan change (the CrossfadeEval files).
//
// The RENDER_EVAL report: the layout renderer evaluated offline through the real decision, plan
// builder and render kernel over the fixture rooms, in sections K, A, A1, A2, B, B2, C, S, T, D
// (with D2 and D3), E, F (with F2 and F3), G, H, I and X. Each section's heading is printed
// before its work starts and every line is printed as it is made; the closing line gives the
// wall-clock time since the report was entered. Only B2's record is handed on (to F3).
//
// The launching thread; renders synchronously (minutes).
#include <string>

#include "evaluation/common/ReportLine.hpp"

namespace LayoutRenderEval {

// Prints to standard output, one write per line; returns an empty text.
std::string report();

// The same with every line going to `print`.
std::string report(const ReportLinePrinter& print);

}  // namespace LayoutRenderEval
