#pragma once
// The sample rate the measurement tests build their signals at.
inline constexpr double kFs = 48000;
