#include "platform/dsp/RealDFT.hpp"

#include <kiss_fftr.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Log.hpp"

namespace {

[[noreturn]] void setupFailed() {
  Log::line("dsp", "vDSP DFT setup failed");
  std::fputs("vDSP DFT setup failed\n", stderr);
  std::abort();
}

// True when m has no prime factor above 5, so KissFFT's butterflies never need scratch memory
// of their own during a transform.
bool smooth(int m) {
  for (int p : {2, 3, 5})
    while (m % p == 0) m /= p;
  return m == 1;
}

}  // namespace

struct RealDFT::Plans {
  kiss_fftr_cfg fwd = nullptr;
  kiss_fftr_cfg inv = nullptr;
  std::vector<float> time;              // n real samples
  std::vector<kiss_fft_cpx> freq;       // n/2 + 1 bins

  ~Plans() {
    if (fwd) kiss_fftr_free(fwd);
    if (inv) kiss_fftr_free(inv);
  }
};

bool RealDFT::supports(int n) { return n >= 2 && n % 2 == 0 && smooth(n / 2); }

RealDFT::RealDFT(int n) : n_(n) {
  if (!supports(n)) setupFailed();
  plans_ = std::make_unique<Plans>();
  plans_->fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  plans_->inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  if (!plans_->fwd || !plans_->inv) setupFailed();
  plans_->time.assign(size_t(n), 0.0f);
  plans_->freq.assign(size_t(n / 2 + 1), kiss_fft_cpx{0.0f, 0.0f});
}

RealDFT::~RealDFT() = default;
RealDFT::RealDFT(RealDFT&&) noexcept = default;
RealDFT& RealDFT::operator=(RealDFT&&) noexcept = default;

void RealDFT::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  const int half = n_ / 2;
  float* t = plans_->time.data();
  for (int k = 0; k < half; ++k) {
    t[2 * k] = inRe[k];
    t[2 * k + 1] = inIm[k];
  }
  forwardFrame(t, outRe, outIm);
}

void RealDFT::forwardFrame(const float* frame, float* outRe, float* outIm) {
  const int half = n_ / 2;
  kiss_fft_cpx* f = plans_->freq.data();
  kiss_fftr(plans_->fwd, frame, f);
  outRe[0] = 2.0f * f[0].r;
  outIm[0] = 2.0f * f[half].r;
  for (int k = 1; k < half; ++k) {
    outRe[k] = 2.0f * f[k].r;
    outIm[k] = 2.0f * f[k].i;
  }
}

void RealDFT::inverseFrame(const float* inRe, const float* inIm, float* frame) {
  const int half = n_ / 2;
  kiss_fft_cpx* f = plans_->freq.data();
  f[0] = kiss_fft_cpx{inRe[0], 0.0f};
  f[half] = kiss_fft_cpx{inIm[0], 0.0f};
  for (int k = 1; k < half; ++k) f[k] = kiss_fft_cpx{inRe[k], inIm[k]};
  kiss_fftri(plans_->inv, f, frame);
}

void RealDFT::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  const int half = n_ / 2;
  float* t = plans_->time.data();
  inverseFrame(inRe, inIm, t);
  for (int k = 0; k < half; ++k) {
    outRe[k] = t[2 * k];
    outIm[k] = t[2 * k + 1];
  }
}
