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

// One radix-2 butterfly on four pairs: x times the twiddle w, then y + that and y - that.
inline void butterfly(Float4& yr, Float4& yi, Float4& xr, Float4& xi, Float4 wr, Float4 wi) {
  const Float4 tr = xr * wr - xi * wi;
  const Float4 ti = xr * wi + xi * wr;
  const Float4 ar = yr, ai = yi;
  yr = ar + tr;
  yi = ai + ti;
  xr = ar - tr;
  xi = ai - ti;
}

// The permutation and the first two stages in one pass. Value i of the group of four that
// starts at 4p comes from input index rev2(i) * m/4 + R, where R is p's own bit reversal (over
// the remaining bits): four consecutive R are four groups whose inputs lie side by side, so
// each value loads as one vector with one group per lane. The radix-4 butterflies run across
// the lanes, and a transpose hands each group its four results, stored at 4p (rev[R], since R
// is below m/4). gather(index, re, im) loads the four complex inputs from index on.
template <class Gather>
inline void firstStages(int m, const int32_t* rev, float* re, float* im, Gather gather) {
  const int quarter = m / 4;
  const int offset[4] = {0, 2 * quarter, quarter, 3 * quarter};
  for (int r0 = 0; r0 < quarter; r0 += 4) {
    Float4 r[4], q[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) gather(offset[i] + r0, r[i], q[i]);
    radix4(r, q);
    f4::transpose(r);
    f4::transpose(q);
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      const int at = rev[r0 + l];
      f4::store(re + at, r[l]);
      f4::store(im + at, q[l]);
    }
  }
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
  firstStages(m_, reverse_.data(), outRe, outIm, [&](int at, Float4& r, Float4& q) {
    r = f4::load(inRe + at);
    q = f4::load(inIm + at);
  });
  stages(outRe, outIm);
}

void SplitFFT::transformInterleaved(const float* in, float* outRe, float* outIm) const {
  firstStages(m_, reverse_.data(), outRe, outIm, [&](int at, Float4& r, Float4& q) {
    const Float4 lo = f4::load(in + 2 * at), hi = f4::load(in + 2 * at + 4);
    r = f4::evenLanes(lo, hi);
    q = f4::oddLanes(lo, hi);
  });
  stages(outRe, outIm);
}

void SplitFFT::stages(float* re, float* im) const {
  // The radix-2 stages of half-size 4 ... m/2 (twiddles of stage h from h - 4 on), two at a
  // time where two remain: stage h and stage 2h over four quarters in one pass, each value
  // loaded and stored once for both. Every butterfly is the single stage's, on the same values.
  const float* twr = twRe_.data();
  const float* twi = twIm_.data();
  int h = 4;
  for (; 4 * h <= m_; h *= 4) {
    const float *w1r = twr + (h - 4), *w1i = twi + (h - 4);
    const float *w2r = twr + (2 * h - 4), *w2i = twi + (2 * h - 4);
    for (int base = 0; base < m_; base += 4 * h) {
      float *r0 = re + base, *r1 = r0 + h, *r2 = r1 + h, *r3 = r2 + h;
      float *i0 = im + base, *i1 = i0 + h, *i2 = i1 + h, *i3 = i2 + h;
      for (int t = 0; t < h; t += 4) {
        Float4 a0r = f4::load(r0 + t), a0i = f4::load(i0 + t);
        Float4 a1r = f4::load(r1 + t), a1i = f4::load(i1 + t);
        Float4 a2r = f4::load(r2 + t), a2i = f4::load(i2 + t);
        Float4 a3r = f4::load(r3 + t), a3i = f4::load(i3 + t);
        const Float4 wr = f4::load(w1r + t), wi = f4::load(w1i + t);
        butterfly(a0r, a0i, a1r, a1i, wr, wi);
        butterfly(a2r, a2i, a3r, a3i, wr, wi);
        butterfly(a0r, a0i, a2r, a2i, f4::load(w2r + t), f4::load(w2i + t));
        butterfly(a1r, a1i, a3r, a3i, f4::load(w2r + h + t), f4::load(w2i + h + t));
        f4::store(r0 + t, a0r), f4::store(i0 + t, a0i);
        f4::store(r1 + t, a1r), f4::store(i1 + t, a1i);
        f4::store(r2 + t, a2r), f4::store(i2 + t, a2i);
        f4::store(r3 + t, a3r), f4::store(i3 + t, a3i);
      }
    }
  }
  if (h < m_) {
    // The last stage alone (h = m/2).
    const float *wr = twr + (h - 4), *wi = twi + (h - 4);
    for (int t = 0; t < h; t += 4) {
      Float4 yr = f4::load(re + t), yi = f4::load(im + t);
      Float4 xr = f4::load(re + h + t), xi = f4::load(im + h + t);
      butterfly(yr, yi, xr, xi, f4::load(wr + t), f4::load(wi + t));
      f4::store(re + t, yr);
      f4::store(im + t, yi);
      f4::store(re + h + t, xr);
      f4::store(im + h + t, xi);
    }
  }
}
