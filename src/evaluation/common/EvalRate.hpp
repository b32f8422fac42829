// The rate and the call size the evaluations drive the render kernels with.
#pragma once

inline constexpr double kRate = 48000;  // Hz
inline constexpr int kCall = 512;       // frames per render call
