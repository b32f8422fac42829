#include "measure/FftOps.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <memory>

#include "platform/dsp/FastConvolve.hpp"

namespace MeasureDSP::FftOps {

namespace {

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
  for (std::size_t p = 0; p < c.size(); ++p) c[p] = full[p + nt - 1];
  return c;
}

std::vector<std::complex<double>> realSpectrum(const float* x, std::size_t n) {
  RealPlan plan(n);
  std::vector<float> in(x, x + n);
  std::vector<kiss_fft_cpx> out(n / 2 + 1);
  kiss_fftr(plan.forward, in.data(), out.data());
  std::vector<std::complex<double>> spectrum(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) spectrum[k] = {out[k].r, out[k].i};
  return spectrum;
}

std::vector<float> hilbert(const std::vector<float>& x) {
  if (x.empty()) return {};
  const std::size_t n = goodSize(2 * x.size());
  RealPlan plan(n);
  std::vector<float> in(n, 0.0f);
  std::copy(x.begin(), x.end(), in.begin());
  std::vector<kiss_fft_cpx> f(n / 2 + 1);
  kiss_fftr(plan.forward, in.data(), f.data());
  // Multiply by -j on positive frequencies; DC and Nyquist go to zero.
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (k == 0 || k == n / 2) {
      f[k].r = 0;
      f[k].i = 0;
    } else {
      float re = f[k].i, im = -f[k].r;
      f[k].r = re;
      f[k].i = im;
    }
  }
  kiss_fftri(plan.inverse, f.data(), in.data());
  std::vector<float> out(x.size());
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = in[i] * scale;
  return out;
}

}  // namespace MeasureDSP::FftOps
