#include "platform/dsp/BiquadCascade.hpp"

#include <algorithm>

#include "platform/dsp/Float4.hpp"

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

// Up to four chains side by side, chain i in lane i: sections first ... first + 7 of each (a
// pass; longer chains take several). Section s of every lane works on the same sample, so
// the samples go four at a time: four samples of the four chains are loaded, transposed so
// that each register holds one step of every chain, sent through the sections in order (each
// section over the four steps in turn, its state and coefficients in registers) and
// transposed back. Every lane performs BiquadState::process's operations in order. A lane
// past its chain's last section keeps its input (a select, the coefficients there are 0).
using BiquadCascade::Chain;

class Across {
 public:
  static constexpr int kPass = 8;

  Across(const Chain* const* chains, int lanes, int first)
      : chains_(chains), lanes_(lanes), first_(first) {
    float c[5][kPass][4] = {}, z[2][kPass][4] = {};
    int bits[kPass][4] = {};
    for (int i = 0; i < lanes_; ++i) {
      const Chain& ch = *chains_[i];
      const int k = std::max(0, std::min(kPass, ch.count - first_));
      sections_ = std::max(sections_, k);
      for (int s = 0; s < k; ++s) {
        const BiquadCoeffs& q = *ch.coeffs[first_ + s];
        const BiquadState& st = *ch.states[first_ + s];
        c[0][s][i] = q.b0, c[1][s][i] = q.b1, c[2][s][i] = q.b2;
        c[3][s][i] = q.a1, c[4][s][i] = q.a2;
        z[0][s][i] = st.z1, z[1][s][i] = st.z2;
        bits[s][i] = -1;
      }
    }
    for (int s = 0; s < kPass; ++s) {
      b0_[s] = f4::load(c[0][s]), b1_[s] = f4::load(c[1][s]), b2_[s] = f4::load(c[2][s]);
      a1_[s] = f4::load(c[3][s]), a2_[s] = f4::load(c[4][s]);
      z1_[s] = f4::load(z[0][s]), z2_[s] = f4::load(z[1][s]);
      active_[s] = I4{bits[s][0], bits[s][1], bits[s][2], bits[s][3]};
      // Only lanes that hold a chain decide whether the section needs the select.
      partial_[s] = false;
      for (int i = 0; i < lanes_; ++i) partial_[s] = partial_[s] || bits[s][i] == 0;
    }
  }

  void run(int n) {
    int t = 0;
    // Eight samples a step where they last (each section's coefficients and state are fetched
    // once for eight steps), then four, then one.
    for (; t + 8 <= n; t += 8) {
      f4::Float4 x[8];
      for (int i = 0; i < 4; ++i) {
        x[i] = i < lanes_ ? f4::load(chains_[i]->data + t) : f4::zero();
        x[4 + i] = i < lanes_ ? f4::load(chains_[i]->data + t + 4) : f4::zero();
      }
      f4::transpose(x);
      f4::transpose(x + 4);
      sections(x);
      f4::transpose(x);
      f4::transpose(x + 4);
      for (int i = 0; i < lanes_; ++i) {
        f4::store(chains_[i]->data + t, x[i]);
        f4::store(chains_[i]->data + t + 4, x[4 + i]);
      }
    }
    for (; t + 4 <= n; t += 4) {
      f4::Float4 x[4];
      for (int i = 0; i < 4; ++i) x[i] = i < lanes_ ? f4::load(chains_[i]->data + t) : f4::zero();
      f4::transpose(x);
      sections(x);
      f4::transpose(x);
      for (int i = 0; i < lanes_; ++i) f4::store(chains_[i]->data + t, x[i]);
    }
    for (; t < n; ++t) {
      float in[4] = {};
      for (int i = 0; i < lanes_; ++i) in[i] = chains_[i]->data[t];
      f4::Float4 x[1] = {f4::load(in)};
      sections(x);
      f4::store(in, x[0]);
      for (int i = 0; i < lanes_; ++i) chains_[i]->data[t] = in[i];
    }
    for (int i = 0; i < lanes_; ++i) {
      const Chain& ch = *chains_[i];
      const int k = std::max(0, std::min(kPass, ch.count - first_));
      for (int s = 0; s < k; ++s) {
        ch.states[first_ + s]->z1 = z1_[s][i];
        ch.states[first_ + s]->z2 = z2_[s][i];
      }
    }
  }

 private:
  // Steps x[0 .. kSteps) in order through every section of the pass.
  template <int kSteps>
  inline void sections(f4::Float4 (&x)[kSteps]) {
    for (int s = 0; s < sections_; ++s) {
      const f4::Float4 b0 = b0_[s], b1 = b1_[s], b2 = b2_[s], a1 = a1_[s], a2 = a2_[s];
      f4::Float4 z1 = z1_[s], z2 = z2_[s];
      if (partial_[s]) {
        const I4 active = active_[s];
#pragma GCC unroll 8
        for (int j = 0; j < kSteps; ++j) {
          const f4::Float4 y = b0 * x[j] + z1;
          z1 = b1 * x[j] - a1 * y + z2;
          z2 = b2 * x[j] - a2 * y;
          x[j] = active ? y : x[j];
        }
      } else {
#pragma GCC unroll 8
        for (int j = 0; j < kSteps; ++j) {
          // y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y (BiquadState::process).
          const f4::Float4 y = b0 * x[j] + z1;
          z1 = b1 * x[j] - a1 * y + z2;
          z2 = b2 * x[j] - a2 * y;
          x[j] = y;
        }
      }
      z1_[s] = z1, z2_[s] = z2;
    }
  }

  const Chain* const* chains_;
  int lanes_, first_, sections_ = 0;
  f4::Float4 b0_[kPass], b1_[kPass], b2_[kPass], a1_[kPass], a2_[kPass], z1_[kPass], z2_[kPass];
  I4 active_[kPass];
  bool partial_[kPass];
};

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

void process(const Chain* const* chains, int count, int n) {
  if (n <= 0) return;
  int c = 0;
  for (; count - c >= 3; c += 4) {
    const int lanes = std::min(4, count - c);
    int longest = 0;
    for (int i = 0; i < lanes; ++i) longest = std::max(longest, chains[c + i]->count);
    for (int first = 0; first < longest; first += Across::kPass) {
      Across(chains + c, lanes, first).run(n);
    }
  }
  if (count - c == 2) process(*chains[c], *chains[c + 1], n);
  else if (count - c == 1) process(*chains[c], n);
}

}  // namespace BiquadCascade
