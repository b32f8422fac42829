#pragma once
// Test signals the evaluation tests build their inputs from.
#include <cmath>
#include <cstddef>
#include <vector>

inline constexpr double kPi = 3.141592653589793;

inline std::vector<float> sine(double hz, double amplitude, size_t n, double fs = 48000) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2 * kPi * hz * double(i) / fs));
  return x;
}

// x times the gain g (a copy).
inline std::vector<float> scaledCopy(std::vector<float> x, float g) {
  for (auto& v : x) v *= g;
  return x;
}
