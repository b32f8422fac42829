// The circle constant and the special values the signal and evaluation code of the areas above
// share.
#pragma once

#include <limits>

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2 * kPi;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kDeg = kPi / 180.0;
