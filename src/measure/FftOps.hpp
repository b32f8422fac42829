#pragma once
// FftOps: the FFT work the measurement code shares — linear convolution (the DSP kit's
// fastConvolve), sliding correlation, plain-scaled power spectra of any even length and the
// Hilbert transform — on single-precision real DFTs. Each thread keeps its set-ups per size
// (RealDFTPlans), so repeated calls pay only the transforms; these run on worker threads (sync
// cycle, tasks, self-tests), never on a real-time thread.
#include <complex>
#include <cstddef>
#include <vector>

namespace MeasureDSP::FftOps {

// The smallest even size >= n that the FFT factors well.
std::size_t goodSize(std::size_t n);

// Full linear convolution of a and b: a.size() + b.size() - 1 samples (empty when either is).
std::vector<float> convolve(const float* a, std::size_t na, const float* b, std::size_t nb);

// Sliding correlation c[p] = sum_k x[p + k] * t[k] for p = 0 ... nx - nt (empty when nt > nx
// or nt == 0). Values are returned in double for the callers' arithmetic.
std::vector<double> correlate(const float* x, std::size_t nx, const float* t, std::size_t nt);

// The non-negative-frequency half spectrum (n / 2 + 1 bins) of n real samples, n even.
std::vector<std::complex<double>> realSpectrum(const float* x, std::size_t n);

// The Hilbert transform of x (the imaginary part of its analytic signal), same length.
std::vector<float> hilbert(const std::vector<float>& x);

}  // namespace MeasureDSP::FftOps
