// The ERB-rate scale the extraction bus lays its bands on: a frequency in Hz to its ERB rate and
// back.
#pragma once

#include <cmath>

inline double erbRate(double hz) { return 21.4 * std::log10(1.0 + 0.00437 * hz); }
inline double erbHz(double e) { return (std::pow(10.0, e / 21.4) - 1.0) / 0.00437; }
