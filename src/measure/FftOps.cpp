/*
 * Wraps two FFT back ends behind plain functions over arrays. Correlation is reduced to a
 * convolution with a reversed template, while the spectrum and the Hilbert transform fetch a real
 * DFT plan for the calling thread and undo its packing and its factor of two. Only the spectrum
 * falls back to KissFFT, when the real DFT does not support a length.
 */
#include "measure/FftOps.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <memory>

#include "platform/dsp/FastConvolve.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/RealDFTPlans.hpp"

namespace MeasureDSP::FftOps {

namespace {

// Owns both KissFFT set-ups of one size and frees them with itself. Copying is deleted because two
// owners would free the same set-ups twice.
struct RealPlan {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  std::size_t n = 0;
  explicit RealPlan(std::size_t size) : n(size) {
    forward = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    inverse = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  }
  ~RealPlan() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
  RealPlan(const RealPlan&) = delete;
  RealPlan& operator=(const RealPlan&) = delete;
};

}  // namespace

// KissFFT's fast sizes have only the factors 2, 3 and 5 and may be odd, so the search goes on
// until one is even: 25 is fast but odd, 27 follows and is odd too, and 30 is returned.
std::size_t goodSize(std::size_t n) {
  if (n < 2) return 2;
  std::size_t m = static_cast<std::size_t>(kiss_fft_next_fast_size(static_cast<int>(n)));
  while (m % 2 != 0) m = static_cast<std::size_t>(kiss_fft_next_fast_size(static_cast<int>(m + 1)));
  return m;
}

std::vector<float> convolve(const float* a, std::size_t na, const float* b, std::size_t nb) {
  return ::fastConvolve(a, na, b, nb);
}

std::vector<double> correlate(const float* x, std::size_t nx, const float* t, std::size_t nt) {
  if (nt == 0 || nt > nx) return {};
  std::vector<float> rev(t, t + nt);
  std::reverse(rev.begin(), rev.end());
  std::vector<float> full = convolve(x, nx, rev.data(), nt);
  std::vector<double> c(nx - nt + 1);
  // Entry p + nt - 1 of the full convolution is the first to use the whole template at offset p.
  // With nx = 5 and nt = 3 the seven convolution samples give c from indices 2, 3 and 4; the
  // others overlap x only partly.
  for (std::size_t p = 0; p < c.size(); ++p) c[p] = full[p + nt - 1];
  return c;
}

std::vector<std::complex<double>> realSpectrum(const float* x, std::size_t n) {
  if (n < 2 || n > (std::size_t(1) << 30) || !RealDFT::supports(static_cast<int>(n))) {
    // A length the real DFT cannot set up: KissFFT's generic radices, set up for this call.
    RealPlan plan(n);
    std::vector<float> in(x, x + n);
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    kiss_fftr(plan.forward, in.data(), out.data());
    std::vector<std::complex<double>> spectrum(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) spectrum[k] = {out[k].r, out[k].i};
    return spectrum;
  }
  // The thread's plan of this size; the real DFT gives twice the plain spectrum, packed.
  const std::shared_ptr<RealDFT> plan = RealDFTPlans::forThread(static_cast<int>(n));
  const std::size_t half = n / 2;
  std::vector<float> re(half), im(half);
  plan->forwardFrame(x, re.data(), im.data());
  std::vector<std::complex<double>> spectrum(half + 1);
  // DC and Nyquist are both purely real, so the packed format keeps Nyquist in im[0]. It must be
  // moved to its own bin here and not read as the imaginary part of DC.
  spectrum[0] = {0.5f * re[0], 0.0};
  spectrum[half] = {0.5f * im[0], 0.0};
  for (std::size_t k = 1; k < half; ++k) spectrum[k] = {0.5f * re[k], 0.5f * im[k]};
  return spectrum;
}

std::vector<float> hilbert(const std::vector<float>& x) {
  if (x.empty()) return {};
  // Zero padding to at least twice the length reduces what the circular transform wraps from one
  // end of x onto the other.
  const std::size_t n = goodSize(2 * x.size());
  const std::size_t half = n / 2;
  const std::shared_ptr<RealDFT> plan = RealDFTPlans::forThread(static_cast<int>(n));
  std::vector<float> in(n, 0.0f);
  std::copy(x.begin(), x.end(), in.begin());
  std::vector<float> re(half), im(half);
  plan->forwardFrame(in.data(), re.data(), im.data());
  // Multiply the plain spectrum (half the real DFT's) by -j on positive frequencies; DC and
  // Nyquist (packed in re[0] and im[0]) go to zero.
  re[0] = 0;
  im[0] = 0;
  for (std::size_t k = 1; k < half; ++k) {
    // (r + ji) times -j is i - jr, hence the swap and the single sign change.
    const float r = 0.5f * re[k], i = 0.5f * im[k];
    re[k] = i;
    im[k] = -r;
  }
  plan->inverseFrame(re.data(), im.data(), in.data());
  std::vector<float> out(x.size());
  // The inverse is unscaled, so a plain spectrum comes back n times too large.
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = in[i] * scale;
  return out;
}

}  // namespace MeasureDSP::FftOps
