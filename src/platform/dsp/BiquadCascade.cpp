#include "platform/dsp/BiquadCascade.hpp"

#include <algorithm>

namespace {

typedef float F4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));

F4 load4(const float* p) { return F4{p[0], p[1], p[2], p[3]}; }

// Lanes i0 ... i3 of the eight lanes of a then b (0-3 from a, 4-7 from b). The two compilers
// spell the shuffle differently; both give the same lanes.
#if defined(__clang__)
#define SHUFFLE4(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define SHUFFLE4(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, I4{i0, i1, i2, i3})
#endif

// Up to eight sections of one chain in two registers: section j of the pass in lane j (0-3
// low register, 4-7 high). Lanes past the pass's last section compute values nobody reads.
struct Lanes {
  F4 b0[2], b1[2], b2[2], a1[2], a2[2], z1[2], z2[2], y[2];
  BiquadState* const* states = nullptr;
  float* data = nullptr;
  int k = 0;  // sections in this pass (1 ... 8)

  Lanes() = default;
  Lanes(const BiquadCoeffs* const* coeffs, BiquadState* const* st, int count, float* d)
      : states(st), data(d), k(count) {
    float c[5][8] = {}, z[2][8] = {};
    for (int j = 0; j < k; ++j) {
      c[0][j] = coeffs[j]->b0;
      c[1][j] = coeffs[j]->b1;
      c[2][j] = coeffs[j]->b2;
      c[3][j] = coeffs[j]->a1;
      c[4][j] = coeffs[j]->a2;
      z[0][j] = states[j]->z1;
      z[1][j] = states[j]->z2;
    }
    for (int r = 0; r < 2; ++r) {
      b0[r] = load4(c[0] + 4 * r);
      b1[r] = load4(c[1] + 4 * r);
      b2[r] = load4(c[2] + 4 * r);
      a1[r] = load4(c[3] + 4 * r);
      a2[r] = load4(c[4] + 4 * r);
      z1[r] = load4(z[0] + 4 * r);
      z2[r] = load4(z[1] + 4 * r);
      y[r] = F4{};
    }
  }

  void store() const {
    for (int j = 0; j < k; ++j) {
      states[j]->z1 = z1[j / 4][j % 4];
      states[j]->z2 = z2[j / 4][j % 4];
    }
  }

  // Step t: sample t into section 0, the previous step's outputs one lane up; sample
  // t - (k - 1) leaves the last section. With edge set, a section keeps its state unless
  // t - j lies in [0, n) (at the block's start and end not every section has a sample).
  // R: registers in use (1 while the pass has at most four sections).
  template <int R>
  inline void step(int t, int n, bool edge) {
    const float in = t < n ? data[t] : 0.0f;
    F4 x[2];
    x[0] = SHUFFLE4(y[0], (F4{in, in, in, in}), 4, 0, 1, 2);
    if (R > 1) x[1] = SHUFFLE4(y[0], y[1], 3, 4, 5, 6);
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      // y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y (BiquadState::process).
      const F4 out = b0[r] * x[r] + z1[r];
      const F4 nz1 = b1[r] * x[r] - a1[r] * out + z2[r];
      const F4 nz2 = b2[r] * x[r] - a2[r] * out;
      if (edge) {
        const I4 lane = r == 0 ? I4{0, 1, 2, 3} : I4{4, 5, 6, 7};
        const I4 active = (lane <= t) & (lane > t - n);
        z1[r] = active ? nz1 : z1[r];
        z2[r] = active ? nz2 : z2[r];
      } else {
        z1[r] = nz1;
        z2[r] = nz2;
      }
      y[r] = out;
    }
    const int done = t - (k - 1);
    if (done >= 0 && done < n) data[done] = y[(k - 1) / 4][(k - 1) % 4];
  }
};

// Runs one pass of each chain given (one or two) over the block. The lanes are worked on as
// local copies: the output stores cannot reach them, so they stay in registers.
template <int C, int R>
void pass(Lanes* given, int n) {
  Lanes lanes[C];
  for (int i = 0; i < C; ++i) lanes[i] = given[i];
  int kMin = 8, kMax = 1;
  for (int i = 0; i < C; ++i) {
    kMin = std::min(kMin, lanes[i].k);
    kMax = std::max(kMax, lanes[i].k);
  }
  // Every section of every chain takes part in steps kMax - 1 ... n - 1.
  const int steps = n + kMax - 1;
  int t = 0;
  for (; t < steps && t < kMax - 1; ++t) {
    for (int i = 0; i < C; ++i) lanes[i].template step<R>(t, n, true);
  }
  for (; t < n; ++t) {
#pragma GCC unroll 2
    for (int i = 0; i < C; ++i) lanes[i].template step<R>(t, n, false);
  }
  for (; t < steps; ++t) {
    for (int i = 0; i < C; ++i) {
      if (t < n + lanes[i].k - 1) lanes[i].template step<R>(t, n, true);
    }
  }
  for (int i = 0; i < C; ++i) lanes[i].store();
}

template <int C>
void pass(Lanes* lanes, int n) {
  bool wide = false;
  for (int i = 0; i < C; ++i) wide = wide || lanes[i].k > 4;
  if (wide) pass<C, 2>(lanes, n);
  else pass<C, 1>(lanes, n);
}

}  // namespace

namespace BiquadCascade {

void process(const Chain& chain, int n) {
  if (n <= 0) return;
  for (int first = 0; first < chain.count; first += 8) {
    Lanes l(chain.coeffs + first, chain.states + first, std::min(8, chain.count - first), chain.data);
    pass<1>(&l, n);
  }
}

void process(const Chain& a, const Chain& b, int n) {
  if (n <= 0) return;
  for (int first = 0; first < a.count || first < b.count; first += 8) {
    const int ka = std::max(0, std::min(8, a.count - first)), kb = std::max(0, std::min(8, b.count - first));
    if (ka > 0 && kb > 0) {
      Lanes l[2] = {Lanes(a.coeffs + first, a.states + first, ka, a.data),
                    Lanes(b.coeffs + first, b.states + first, kb, b.data)};
      pass<2>(l, n);
    } else if (ka > 0) {
      Lanes l(a.coeffs + first, a.states + first, ka, a.data);
      pass<1>(&l, n);
    } else {
      Lanes l(b.coeffs + first, b.states + first, kb, b.data);
      pass<1>(&l, n);
    }
  }
}

}  // namespace BiquadCascade
