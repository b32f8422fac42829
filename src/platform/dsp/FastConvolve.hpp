#pragma once
// fastConvolve: the full linear convolution of two single-precision signals through one real
// DFT (for long kernels: sweeps, impulse responses, room tails). Index 0 of the result lines up
// with the first samples of both inputs; the result has a.size() + b.size() - 1 samples, or none
// when either input is empty (or the result would pass kMaxFastConvolveCount samples). Allocates (its buffers, and the
// thread's transform of a size the first time): not for the real-time threads. Any other thread.
#include <cstddef>
#include <vector>

inline constexpr size_t kMaxFastConvolveCount = size_t(1) << 30;

std::vector<float> fastConvolve(const float* a, size_t na, const float* b, size_t nb);
std::vector<float> fastConvolve(const std::vector<float>& a, const std::vector<float>& b);

// The transform length fastConvolve uses for a result of n samples: the smallest even length
// of at least n whose half has no prime factor above 5.
int fastConvolveLength(size_t n);
