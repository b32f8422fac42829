#pragma once
// SignalLevel: the mean-square level the offline self-tests and diagnostics report. The mean of
// the squared samples is accumulated in single precision in sample order, divided by the count
// in single precision and widened to double; the level is 10 * log10(max(mean, 1e-16)) dB, so
// silence and an empty signal read -160 dB. Pure; any thread; no allocation.
#include <vector>

namespace SignalLevel {

// The single-precision mean of squares, widened (0 for an empty signal).
double meanSquare(const std::vector<float>& x);
// 10 * log10(max(meanSquare(x), 1e-16)): -160 dB for silence or no samples.
double levelDB(const std::vector<float>& x);

}  // namespace SignalLevel
