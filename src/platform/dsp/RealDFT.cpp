#include "platform/dsp/RealDFT.hpp"
#include "platform/MathConstants.hpp"

#include <kiss_fftr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/Log.hpp"
#include "platform/dsp/Float4.hpp"
#include "platform/dsp/SplitFFT.hpp"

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

// Two engines: sizes whose half is a power of two (from 32 points) run the four-wide split FFT with
// the real-signal pre- and post-processing below; the other sizes run KissFFT.
struct RealDFT::Plans {
  kiss_fftr_cfg fwd = nullptr;
  kiss_fftr_cfg inv = nullptr;
  std::vector<float> time;              // n real samples
  std::vector<kiss_fft_cpx> freq;       // n/2 + 1 bins

  std::unique_ptr<SplitFFT> split;
  std::vector<float> wRe, wIm;  // e^(-2 pi j k / n), k < n/2
  std::vector<float> aRe, aIm, bRe, bIm;  // n/2 each

  ~Plans() {
    if (fwd) kiss_fftr_free(fwd);
    if (inv) kiss_fftr_free(inv);
  }

  // Forward, split engine: Z (natural order, n/2 complex values) -> packed doubled spectrum.
  // With S = Z[k] + conj Z[m-k] and D = Z[k] - conj Z[m-k], twice bin k is S - j W^k D.
  void post(const float* zr, const float* zi, float* outRe, float* outIm) const;
  // Inverse, split engine: packed spectrum P -> Z' = (P[k] + conj P[m-k]) + j W^-k (P[k] -
  // conj P[m-k]), whose un-normalised inverse transform is the even/odd split frame times n.
  void pre(const float* pr, const float* pi, float* zr, float* zi) const;
};

namespace {

using f4::Float4;

// One bin k of post(), in scalar form (the same operations as the vector loop).
inline void postBin(const float* zr, const float* zi, const float* wr, const float* wi, int m,
                    int k, float* outRe, float* outIm) {
  const float sr = zr[k] + zr[m - k], si = zi[k] - zi[m - k];
  const float dr = zr[k] - zr[m - k], di = zi[k] + zi[m - k];
  const float tr = wr[k] * dr - wi[k] * di;
  const float ti = wr[k] * di + wi[k] * dr;
  outRe[k] = sr + ti;
  outIm[k] = si - tr;
}

inline void preBin(const float* pr, const float* pi, const float* wr, const float* wi, int m,
                   int k, float* zr, float* zi) {
  const float sr = pr[k] + pr[m - k], si = pi[k] - pi[m - k];
  const float dr = pr[k] - pr[m - k], di = pi[k] + pi[m - k];
  const float tr = wr[k] * dr + wi[k] * di;
  const float ti = wr[k] * di - wi[k] * dr;
  zr[k] = sr - ti;
  zi[k] = si + tr;
}

}  // namespace

void RealDFT::Plans::post(const float* zr, const float* zi, float* outRe, float* outIm) const {
  const int m = split->size();
  const float* wr = wRe.data();
  const float* wi = wIm.data();
  const float dc = zr[0] + zi[0], nyq = zr[0] - zi[0];
  for (int k = 1; k < 4; ++k) postBin(zr, zi, wr, wi, m, k, outRe, outIm);
  for (int k = 4; k < m; k += 4) {
    const Float4 ar = f4::load(zr + k), ai = f4::load(zi + k);
    const Float4 br = f4::loadReversed(zr + m - k), bi = f4::loadReversed(zi + m - k);
    const Float4 sr = ar + br, si = ai - bi;
    const Float4 dr = ar - br, di = ai + bi;
    const Float4 cr = f4::load(wr + k), ci = f4::load(wi + k);
    const Float4 tr = cr * dr - ci * di;
    const Float4 ti = cr * di + ci * dr;
    f4::store(outRe + k, sr + ti);
    f4::store(outIm + k, si - tr);
  }
  outRe[0] = 2.0f * dc;
  outIm[0] = 2.0f * nyq;
}

void RealDFT::Plans::pre(const float* pr, const float* pi, float* zr, float* zi) const {
  const int m = split->size();
  const float* wr = wRe.data();
  const float* wi = wIm.data();
  zr[0] = pr[0] + pi[0];
  zi[0] = pr[0] - pi[0];
  for (int k = 1; k < 4; ++k) preBin(pr, pi, wr, wi, m, k, zr, zi);
  for (int k = 4; k < m; k += 4) {
    const Float4 ar = f4::load(pr + k), ai = f4::load(pi + k);
    const Float4 br = f4::loadReversed(pr + m - k), bi = f4::loadReversed(pi + m - k);
    const Float4 sr = ar + br, si = ai - bi;
    const Float4 dr = ar - br, di = ai + bi;
    const Float4 cr = f4::load(wr + k), ci = f4::load(wi + k);
    const Float4 tr = cr * dr + ci * di;
    const Float4 ti = cr * di - ci * dr;
    f4::store(zr + k, sr - ti);
    f4::store(zi + k, si + tr);
  }
}

bool RealDFT::supports(int n) { return n >= 2 && n % 2 == 0 && smooth(n / 2); }

RealDFT::RealDFT(int n) : n_(n) {
  if (!supports(n)) setupFailed();
  plans_ = std::make_unique<Plans>();
  const int half = n / 2;
  if (SplitFFT::supports(half)) {
    plans_->split = std::make_unique<SplitFFT>(half);
    plans_->wRe.resize(size_t(half));
    plans_->wIm.resize(size_t(half));
    for (int k = 0; k < half; ++k) {
      const double a = -kPi * double(k) / double(half);
      plans_->wRe[size_t(k)] = float(std::cos(a));
      plans_->wIm[size_t(k)] = float(std::sin(a));
    }
    for (auto* v : {&plans_->aRe, &plans_->aIm, &plans_->bRe, &plans_->bIm}) v->assign(size_t(half), 0.0f);
    return;
  }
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
  Plans& p = *plans_;
  if (p.split) {
    p.split->transform(inRe, inIm, p.aRe.data(), p.aIm.data());
    p.post(p.aRe.data(), p.aIm.data(), outRe, outIm);
    return;
  }
  float* t = p.time.data();
  for (int k = 0; k < half; ++k) {
    t[2 * k] = inRe[k];
    t[2 * k + 1] = inIm[k];
  }
  forwardFrame(t, outRe, outIm);
}

void RealDFT::forwardFrame(const float* frame, float* outRe, float* outIm) {
  const int half = n_ / 2;
  Plans& p = *plans_;
  if (p.split) {
    p.split->transformInterleaved(frame, p.aRe.data(), p.aIm.data());
    p.post(p.aRe.data(), p.aIm.data(), outRe, outIm);
    return;
  }
  kiss_fft_cpx* f = p.freq.data();
  kiss_fftr(p.fwd, frame, f);
  outRe[0] = 2.0f * f[0].r;
  outIm[0] = 2.0f * f[half].r;
  for (int k = 1; k < half; ++k) {
    outRe[k] = 2.0f * f[k].r;
    outIm[k] = 2.0f * f[k].i;
  }
}

void RealDFT::inverseFrame(const float* inRe, const float* inIm, float* frame) {
  const int half = n_ / 2;
  Plans& p = *plans_;
  if (p.split) {
    p.pre(inRe, inIm, p.bRe.data(), p.bIm.data());
    // The un-normalised inverse: the forward transform with real and imaginary parts swapped.
    p.split->transform(p.bIm.data(), p.bRe.data(), p.aIm.data(), p.aRe.data());
    const float* re = p.aRe.data();
    const float* im = p.aIm.data();
    for (int k = 0; k < half; k += 4) {
      const f4::Float4 r = f4::load(re + k), i = f4::load(im + k);
      f4::store(frame + 2 * k, f4::interleaveLow(r, i));
      f4::store(frame + 2 * k + 4, f4::interleaveHigh(r, i));
    }
    return;
  }
  kiss_fft_cpx* f = p.freq.data();
  f[0] = kiss_fft_cpx{inRe[0], 0.0f};
  f[half] = kiss_fft_cpx{inIm[0], 0.0f};
  for (int k = 1; k < half; ++k) f[k] = kiss_fft_cpx{inRe[k], inIm[k]};
  kiss_fftri(p.inv, f, frame);
}

void RealDFT::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  const int half = n_ / 2;
  Plans& p = *plans_;
  if (p.split) {
    p.pre(inRe, inIm, p.bRe.data(), p.bIm.data());
    p.split->transform(p.bIm.data(), p.bRe.data(), outIm, outRe);
    return;
  }
  float* t = p.time.data();
  inverseFrame(inRe, inIm, t);
  for (int k = 0; k < half; ++k) {
    outRe[k] = t[2 * k];
    outIm[k] = t[2 * k + 1];
  }
}
