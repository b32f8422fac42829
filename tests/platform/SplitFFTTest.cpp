#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/MathConstants.hpp"
#include "platform/dsp/SplitFFT.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

std::vector<float> fftNoise(int count, uint64_t seed) {
  XorShift g(seed);
  std::vector<float> out(static_cast<size_t>(count));
  for (float& v : out) v = g.bipolar();
  return out;
}

// The transform written the plain way, one butterfly at a time: the input gathered in
// bit-reversed order, the first two stages as one radix-4 butterfly per group of four (twiddles
// 1 and -j), then every radix-2 stage in turn over the whole array. Each butterfly performs the
// same single-precision operations as the fast transform's, so the two must agree bit for bit
// however the fast one groups its passes and moves its data.
void plainTransform(int m, const float* inRe, const float* inIm, float* re, float* im) {
  int bits = 0;
  while ((1 << bits) < m) ++bits;
  for (int k = 0; k < m; ++k) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (k & (1 << b)) r |= 1 << (bits - 1 - b);
    re[k] = inRe[r];
    im[k] = inIm[r];
  }
  for (int g = 0; g < m; g += 4) {
    float* r = re + g;
    float* q = im + g;
    const float b0r = r[0] + r[1], b0i = q[0] + q[1];
    const float b1r = r[0] - r[1], b1i = q[0] - q[1];
    const float b2r = r[2] + r[3], b2i = q[2] + q[3];
    const float b3r = r[2] - r[3], b3i = q[2] - q[3];
    r[0] = b0r + b2r, q[0] = b0i + b2i;
    r[2] = b0r - b2r, q[2] = b0i - b2i;
    r[1] = b1r + b3i, q[1] = b1i - b3r;
    r[3] = b1r - b3i, q[3] = b1i + b3r;
  }
  for (int h = 4; h < m; h *= 2) {
    for (int base = 0; base < m; base += 2 * h) {
      for (int t = 0; t < h; ++t) {
        const double a = -kPi * double(t) / double(h);
        const float wr = float(std::cos(a)), wi = float(std::sin(a));
        float& ar = re[base + t];
        float& ai = im[base + t];
        float& br = re[base + h + t];
        float& bi = im[base + h + t];
        const float tr = br * wr - bi * wi;
        const float ti = br * wi + bi * wr;
        const float yr = ar, yi = ai;
        ar = yr + tr, ai = yi + ti;
        br = yr - tr, bi = yi - ti;
      }
    }
  }
}

// Both entry points against the plain transform, bit for bit, at every size from the smallest
// (whose passes cover only part of the fast path's grouping) to the sizes the bus and the
// shadow filter use.
TEST(dspkitSplitFFT, EveryPassGroupingGivesThePlainTransformsBits) {
  for (int m : {16, 32, 64, 128, 512, 1024, 4096}) {
    SCOPED_TRACE(m);
    const std::vector<float> re = fftNoise(m, 11 + uint64_t(m)), im = fftNoise(m, 97 + uint64_t(m));
    const size_t size = static_cast<size_t>(m);
    std::vector<float> wantRe(size), wantIm(size), gotRe(size), gotIm(size);
    plainTransform(m, re.data(), im.data(), wantRe.data(), wantIm.data());
    const SplitFFT fft(m);
    fft.transform(re.data(), im.data(), gotRe.data(), gotIm.data());
    EXPECT_EQ(0, std::memcmp(wantRe.data(), gotRe.data(), sizeof(float) * size_t(m)));
    EXPECT_EQ(0, std::memcmp(wantIm.data(), gotIm.data(), sizeof(float) * size_t(m)));

    std::vector<float> interleaved(2 * size);
    for (int k = 0; k < m; ++k) {
      interleaved[size_t(2 * k)] = re[size_t(k)];
      interleaved[size_t(2 * k + 1)] = im[size_t(k)];
    }
    std::fill(gotRe.begin(), gotRe.end(), 0.f);
    std::fill(gotIm.begin(), gotIm.end(), 0.f);
    fft.transformInterleaved(interleaved.data(), gotRe.data(), gotIm.data());
    EXPECT_EQ(0, std::memcmp(wantRe.data(), gotRe.data(), sizeof(float) * size_t(m)));
    EXPECT_EQ(0, std::memcmp(wantIm.data(), gotIm.data(), sizeof(float) * size_t(m)));
  }
}

}  // namespace
