/*
 * Reduces samples to their mean square and then to decibels: samples of ±0.5 give 0.25, about -6
 * dB.
 */
#include "render/SignalLevel.hpp"

#include <algorithm>
#include <cmath>

namespace SignalLevel {

double meanSquare(const std::vector<float>& x) {
  if (x.empty()) return 0.0;
  float acc = 0.0f;
  for (float v : x) acc += v * v;
  return double(acc / float(x.size()));
}

double levelDB(const std::vector<float>& x) { return 10.0 * std::log10(std::max(meanSquare(x), 1e-16)); }

}  // namespace SignalLevel
