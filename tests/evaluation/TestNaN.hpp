#pragma once
// Quiet NaNs for the evaluation tests' tables of missing figures.
#include <limits>

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
