#include "platform/dsp/SplitFFT.hpp"
#include "platform/MathConstants.hpp"

#include <cmath>

#include "platform/dsp/Float4.hpp"

namespace {

using f4::Float4;

// The four butterflies of the first two stages on one group of four values each, for four
// groups at once: lane g of r[i], q[i] holds value i of group g.
inline void radix4(Float4 r[4], Float4 q[4]) {
  // Stage of half-size 1.
  const Float4 b0r = r[0] + r[1], b0i = q[0] + q[1];
  const Float4 b1r = r[0] - r[1], b1i = q[0] - q[1];
  const Float4 b2r = r[2] + r[3], b2i = q[2] + q[3];
  const Float4 b3r = r[2] - r[3], b3i = q[2] - q[3];
  // Stage of half-size 2: twiddles 1 and -j (b3 * -j = (b3i, -b3r)).
  r[0] = b0r + b2r;
  q[0] = b0i + b2i;
  r[2] = b0r - b2r;
  q[2] = b0i - b2i;
  r[1] = b1r + b3i;
  q[1] = b1i - b3r;
  r[3] = b1r - b3i;
  q[3] = b1i + b3r;
}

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
    Float4 r[4], q[4];
    for (int i = 0; i < 4; ++i) {
      r[i] = f4::load(re + g + 4 * i);
      q[i] = f4::load(im + g + 4 * i);
    }
    f4::transpose(r);
    f4::transpose(q);
    radix4(r, q);
    f4::transpose(r);
    f4::transpose(q);
    for (int i = 0; i < 4; ++i) {
      f4::store(re + g + 4 * i, r[i]);
      f4::store(im + g + 4 * i, q[i]);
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
        const Float4 wr = f4::load(twr + t), wi = f4::load(twi + t);
        const Float4 xr = f4::load(br + t), xi = f4::load(bi + t);
        const Float4 tr = xr * wr - xi * wi;
        const Float4 ti = xr * wi + xi * wr;
        const Float4 yr = f4::load(ar + t), yi = f4::load(ai + t);
        f4::store(ar + t, yr + tr);
        f4::store(ai + t, yi + ti);
        f4::store(br + t, yr - tr);
        f4::store(bi + t, yi - ti);
      }
    }
    twr += h;
    twi += h;
  }
}
