#pragma once
// Goertzel: the amplitude of one frequency in a block of samples (a single-bin DFT run as a
// second-order recursion in double precision). For a sine of amplitude A over a whole number of
// periods the result is A. Any thread; no allocation.
namespace Goertzel {

// With c = cos(2 pi freq / sampleRate): s(k) = 2c s(k-1) - s(k-2) + x(k) from s(-1) = s(-2) = 0;
// power = a^2 + b^2 - 2c a b with a = s(n-1), b = s(n-2); result 2 sqrt(max(power, 0)) / n.
// An empty block gives 0.
double amplitude(const float* x, int n, double freq, double sampleRate = 48000.0);

}  // namespace Goertzel
