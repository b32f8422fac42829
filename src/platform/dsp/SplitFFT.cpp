#include "platform/dsp/SplitFFT.hpp"
#include "platform/MathConstants.hpp"

#include <emmintrin.h>

#include <cmath>

namespace {

// The four butterflies of the first two stages on one group of four values each, for four
// groups at once: lane g of r[i], q[i] holds value i of group g.
inline void radix4(__m128 r[4], __m128 q[4]) {
  // Stage of half-size 1.
  const __m128 b0r = _mm_add_ps(r[0], r[1]), b0i = _mm_add_ps(q[0], q[1]);
  const __m128 b1r = _mm_sub_ps(r[0], r[1]), b1i = _mm_sub_ps(q[0], q[1]);
  const __m128 b2r = _mm_add_ps(r[2], r[3]), b2i = _mm_add_ps(q[2], q[3]);
  const __m128 b3r = _mm_sub_ps(r[2], r[3]), b3i = _mm_sub_ps(q[2], q[3]);
  // Stage of half-size 2: twiddles 1 and -j (b3 * -j = (b3i, -b3r)).
  r[0] = _mm_add_ps(b0r, b2r);
  q[0] = _mm_add_ps(b0i, b2i);
  r[2] = _mm_sub_ps(b0r, b2r);
  q[2] = _mm_sub_ps(b0i, b2i);
  r[1] = _mm_add_ps(b1r, b3i);
  q[1] = _mm_sub_ps(b1i, b3r);
  r[3] = _mm_sub_ps(b1r, b3i);
  q[3] = _mm_add_ps(b1i, b3r);
}

inline void transpose(__m128 v[4]) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }

}  // namespace

bool SplitFFT::supports(int m) { return m >= 16 && m <= (1 << 28) && (m & (m - 1)) == 0; }

SplitFFT::SplitFFT(int m) : m_(m) {
  int bits = 0;
  while ((1 << bits) < m) ++bits;
  reverse_.resize(size_t(m));
  for (int i = 0; i < m; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    reverse_[size_t(i)] = r;
  }
  for (int h = 4; h < m; h *= 2) {
    for (int t = 0; t < h; ++t) {
      const double a = -kPi * double(t) / double(h);
      twRe_.push_back(float(std::cos(a)));
      twIm_.push_back(float(std::sin(a)));
    }
  }
}

void SplitFFT::transform(const float* inRe, const float* inIm, float* outRe, float* outIm) const {
  const int32_t* rev = reverse_.data();
  for (int k = 0; k < m_; ++k) {
    outRe[k] = inRe[rev[k]];
    outIm[k] = inIm[rev[k]];
  }
  stages(outRe, outIm);
}

void SplitFFT::transformInterleaved(const float* in, float* outRe, float* outIm) const {
  const int32_t* rev = reverse_.data();
  for (int k = 0; k < m_; ++k) {
    outRe[k] = in[2 * rev[k]];
    outIm[k] = in[2 * rev[k] + 1];
  }
  stages(outRe, outIm);
}

void SplitFFT::stages(float* re, float* im) const {
  // The first two stages: groups of four, four groups per pass, transposed into lanes.
  for (int g = 0; g < m_; g += 16) {
    __m128 r[4], q[4];
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm_loadu_ps(re + g + 4 * i);
      q[i] = _mm_loadu_ps(im + g + 4 * i);
    }
    transpose(r);
    transpose(q);
    radix4(r, q);
    transpose(r);
    transpose(q);
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_ps(re + g + 4 * i, r[i]);
      _mm_storeu_ps(im + g + 4 * i, q[i]);
    }
  }
  // The remaining radix-2 stages, four butterflies at a time.
  const float* twr = twRe_.data();
  const float* twi = twIm_.data();
  for (int h = 4; h < m_; h *= 2) {
    for (int base = 0; base < m_; base += 2 * h) {
      float* ar = re + base;
      float* ai = im + base;
      float* br = ar + h;
      float* bi = ai + h;
      for (int t = 0; t < h; t += 4) {
        const __m128 wr = _mm_loadu_ps(twr + t), wi = _mm_loadu_ps(twi + t);
        const __m128 xr = _mm_loadu_ps(br + t), xi = _mm_loadu_ps(bi + t);
        const __m128 tr = _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi));
        const __m128 ti = _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr));
        const __m128 yr = _mm_loadu_ps(ar + t), yi = _mm_loadu_ps(ai + t);
        _mm_storeu_ps(ar + t, _mm_add_ps(yr, tr));
        _mm_storeu_ps(ai + t, _mm_add_ps(yi, ti));
        _mm_storeu_ps(br + t, _mm_sub_ps(yr, tr));
        _mm_storeu_ps(bi + t, _mm_sub_ps(yi, ti));
      }
    }
    twr += h;
    twi += h;
  }
}
