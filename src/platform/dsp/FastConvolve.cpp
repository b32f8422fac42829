/*
 * Convolves by multiplying spectra: both inputs are zero-padded to one common length, transformed
 * as even/odd halves, multiplied bin by bin into a's arrays, then transformed back and scaled. The
 * pointer overload does the work, taking its length from fastConvolveLength; the vector overload
 * forwards to it.
 */
#include "platform/dsp/FastConvolve.hpp"

#include <algorithm>

#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/RealDFTPlans.hpp"
#include "platform/dsp/VectorOps.hpp"

int fastConvolveLength(size_t n) {
  // Starts at 2, the smallest length supports() accepts, and stays even. For n = 13: 14 fails
  // (half is 7), 16 passes (half is 8).
  int len = int(std::max<size_t>(n, 2));
  if (len % 2) ++len;
  while (!RealDFT::supports(len)) len += 2;
  return len;
}

std::vector<float> fastConvolve(const float* a, size_t na, const float* b, size_t nb) {
  if (na == 0 || nb == 0) return {};
  // Bounding each count first keeps na + nb - 1 from wrapping.
  if (na > kMaxFastConvolveCount || nb > kMaxFastConvolveCount) return {};
  const size_t outCount = na + nb - 1;
  if (outCount > kMaxFastConvolveCount) return {};
  // At least outCount long, so the circular product cannot fold the tail onto the start.
  const int n = fastConvolveLength(outCount);
  const int half = n / 2;
  // The thread keeps its set-up of this size for the next call.
  const std::shared_ptr<RealDFT> plan = RealDFTPlans::forThread(n);
  RealDFT& dft = *plan;

  const size_t bins = static_cast<size_t>(half);
  std::vector<float> frame(static_cast<size_t>(n), 0.0f);
  std::vector<float> aRe(bins), aIm(bins), bRe(bins), bIm(bins);
  std::copy(a, a + na, frame.begin());
  VectorOps::splitEvenOdd(frame.data(), aRe.data(), aIm.data(), half);
  dft.forward(aRe.data(), aIm.data(), aRe.data(), aIm.data());
  // Without this, a's samples past nb would remain in b's padding.
  std::fill(frame.begin(), frame.end(), 0.0f);
  std::copy(b, b + nb, frame.begin());
  VectorOps::splitEvenOdd(frame.data(), bRe.data(), bIm.data(), half);
  dft.forward(bRe.data(), bIm.data(), bRe.data(), bIm.data());

  // Spectra are packed: DC in re[0] and Nyquist in im[0] (both real), bins 1 ... half-1 complex.
  aRe[0] *= bRe[0];
  aIm[0] *= bIm[0];
  for (int k = 1; k < half; ++k) {
    const float re = aRe[size_t(k)] * bRe[size_t(k)] - aIm[size_t(k)] * bIm[size_t(k)];
    const float im = aRe[size_t(k)] * bIm[size_t(k)] + aIm[size_t(k)] * bRe[size_t(k)];
    aRe[size_t(k)] = re;
    aIm[size_t(k)] = im;
  }
  dft.inverse(aRe.data(), aIm.data(), aRe.data(), aIm.data());
  VectorOps::joinEvenOdd(aRe.data(), aIm.data(), frame.data(), half);

  // Each forward doubles, the inverse multiplies by n: 4n in all.
  const float unscale = float(1.0 / (4.0 * double(n)));
  std::vector<float> out(outCount);
  for (size_t i = 0; i < outCount; ++i) out[i] = frame[i] * unscale;
  return out;
}

std::vector<float> fastConvolve(const std::vector<float>& a, const std::vector<float>& b) {
  return fastConvolve(a.data(), a.size(), b.data(), b.size());
}
