/*
 * Keeps just the last two recursion values, enough to compute the magnitude after the loop without
 * complex arithmetic.
 */
#include "platform/dsp/Goertzel.hpp"

#include <algorithm>
#include <cmath>

namespace Goertzel {

double amplitude(const float* x, int n, double freq, double sampleRate) {
  if (n <= 0) return 0.0;
  const double c = std::cos(2.0 * M_PI * freq / sampleRate);
  const double c2 = 2.0 * c;
  double s1 = 0.0, s2 = 0.0;  // s(k-1), s(k-2)
  for (int k = 0; k < n; ++k) {
    const double s0 = c2 * s1 - s2 + double(x[k]);
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c2 * s1 * s2;
  // Rounding can push power slightly below zero, where sqrt gives NaN.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / double(n);
}

}  // namespace Goertzel
