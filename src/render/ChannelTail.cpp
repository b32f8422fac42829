#include "render/ChannelTail.hpp"

#include <algorithm>

#include "platform/dsp/Float4.hpp"
#include "render/RenderFrontEnd.hpp"

namespace {

// Whether x[0 .. n) holds only finite samples. x - x is 0 for a finite sample and NaN for an
// infinite or NaN one, so a running sum of those, four lanes wide and without a branch per
// sample, stays 0 exactly when every sample is finite.
bool allFinite(const float* x, int n) {
  f4::Float4 acc = f4::zero();
  int f = 0;
  for (; f + 4 <= n; f += 4) {
    const f4::Float4 v = f4::load(x + f);
    acc += v - v;
  }
  float rest = 0.f;
  for (; f < n; ++f) rest += x[f] - x[f];
  return f4::allFinite(acc) && std::isfinite(rest);
}

// The excursion stages of two to four channels side by side, one channel in each lane of a
// four-wide register: each lane performs ChannelTail::excursionStage's operations in the same
// order (the level's select by mask, the corner recomputed every 128 frames, the two sections),
// so each channel's samples come out bit for bit as its own stage gives them. The stage is
// bound by its recursions' latency, which the lanes share.
void excursionStages(ChannelTail* const* t, int count, double fs, const ChainConstants& k, int n) {
  float* data[4];
  f4::Float4 env{}, fb0{}, fb1{}, fb2{}, fa1{}, fa2{}, fz1{}, fz2{}, dz1{}, dz2{};
  BiquadCoeffs dyn[4];
  for (int l = 0; l < 4; ++l) {
    // A lane past count repeats lane 0's input and is never written back.
    const ChannelTail& c = *t[l < count ? l : 0];
    data[l] = c.dst;
    const ChannelDSPState& st = *c.st;
    env[l] = st.excEnv;
    dyn[l] = st.excCoeffs;
    fb0[l] = c.excFixed->b0, fb1[l] = c.excFixed->b1, fb2[l] = c.excFixed->b2;
    fa1[l] = c.excFixed->a1, fa2[l] = c.excFixed->a2;
    fz1[l] = st.excFixed.z1, fz2[l] = st.excFixed.z2;
    dz1[l] = st.excDynamic.z1, dz2[l] = st.excDynamic.z2;
  }
  f4::Float4 db0{}, db1{}, db2{}, da1{}, da2{};
  auto loadDynamic = [&] {
    for (int l = 0; l < 4; ++l) {
      db0[l] = dyn[l].b0, db1[l] = dyn[l].b1, db2[l] = dyn[l].b2, da1[l] = dyn[l].a1, da2[l] = dyn[l].a2;
    }
  };
  loadDynamic();
  const f4::Float4 attack = f4::splat(k.excAttack), release = f4::splat(k.excRelease);
  for (int f = 0; f < n; ++f) {
    const f4::Float4 x = {data[0][f], data[1][f], data[2][f], data[3][f]};
    const f4::Float4 a = f4::abs(x);
    const f4::Float4 rise = env + (a - env) * attack, fall = env * release;
    env = a > env ? rise : fall;
    if ((f & 127) == 0) {
      for (int l = 0; l < count; ++l) dyn[l] = excursionCoeffs(fs, t[l]->excursionFLo, env[l]);
      loadDynamic();
    }
    const f4::Float4 u = fb0 * x + fz1;
    fz1 = fb1 * x - fa1 * u + fz2;
    fz2 = fb2 * x - fa2 * u;
    const f4::Float4 y = db0 * u + dz1;
    dz1 = db1 * u - da1 * y + dz2;
    dz2 = db2 * u - da2 * y;
    for (int l = 0; l < count; ++l) data[l][f] = y[l];
  }
  for (int l = 0; l < count; ++l) {
    ChannelDSPState& st = *t[l]->st;
    st.excEnv = env[l];
    st.excCoeffs = dyn[l];
    st.excFixed.z1 = fz1[l], st.excFixed.z2 = fz2[l];
    st.excDynamic.z1 = dz1[l], st.excDynamic.z2 = dz2[l];
  }
}

// Runs the given chains over n frames, four at a time where it can.
void processChains(const BiquadCascade::Chain** chains, int pending, int n) {
  // Longest first, so that the chains sharing a group of four have alike lengths: a group runs
  // as many sections as its longest chain, the shorter lanes passing their samples through.
  // (An insertion sort: stable, and it allocates nothing.)
  for (int i = 1; i < pending; ++i) {
    const BiquadCascade::Chain* c = chains[i];
    int j = i;
    for (; j > 0 && chains[j - 1]->count < c->count; --j) chains[j] = chains[j - 1];
    chains[j] = c;
  }
  BiquadCascade::process(chains, pending, n);
}

}  // namespace

BiquadCoeffs excursionCoeffs(double fs, float fLo, float env) {
  const double drive = std::clamp(double(env) / 0.5, 0.0, 1.0);
  return BiquadDesign::highPass(fs, 20.0 * std::pow(double(fLo) / 20.0, drive));
}

void ChannelTail::excursionStage(double fs, float attack, float release, int n) {
  const BiquadCoeffs fixedC = *excFixed;
  BiquadState fixedS = st->excFixed, dynamicS = st->excDynamic;
  BiquadCoeffs c = st->excCoeffs;
  float env = st->excEnv;
  for (int f = 0; f < n; ++f) {
    const float x = dst[f];
    env = excursionEnvelope(env, x, attack, release);
    if ((f & 127) == 0) c = excursionCoeffs(fs, excursionFLo, env);
    dst[f] = dynamicS.process(c, fixedS.process(fixedC, x));
  }
  st->excFixed = fixedS;
  st->excDynamic = dynamicS;
  st->excCoeffs = c;
  st->excEnv = env;
}

void ChannelTail::finish(int n) {
  if (deferred) trimAndGain(0, n);
  // The alignment delay runs over the block after the chain.
  st->delay.processBlock(dst, dst, n, delay);

  // A history that went non-finite is cleared so the sound recovers.
  if (!std::isfinite(st->gainCur) || !allFinite(dst, n)) {
    for (int f = 0; f < n; ++f) {
      if (!std::isfinite(dst[f])) dst[f] = 0.f;
    }
    st->resetHistories();
    st->gainCur = target;
  }
}

void finishChannels(ChannelTail* tails, int count, int n, double fs, const ChainConstants& k) {
  const BiquadCascade::Chain* chains[RenderFrontEnd::kMaxDeviceChannels] = {};
  int pending = 0, excursions = 0;
  for (int c = 0; c < count; ++c) {
    if (!tails[c].st) continue;
    if (tails[c].chain.count > 0) chains[pending++] = &tails[c].chain;
    if (tails[c].excursionFLo > 0.f) ++excursions;
  }
  processChains(chains, pending, n);
  if (excursions > 0) {
    pending = 0;
    ChannelTail* group[4];
    int grouped = 0;
    for (int c = 0; c < count; ++c) {
      ChannelTail& t = tails[c];
      if (!t.st || !(t.excursionFLo > 0.f)) continue;
      group[grouped++] = &t;
      if (grouped == 4) excursionStages(group, grouped, fs, k, n), grouped = 0;
      if (t.post.count > 0) chains[pending++] = &t.post;
    }
    if (grouped == 1) {
      group[0]->excursionStage(fs, k.excAttack, k.excRelease, n);
    } else if (grouped > 1) {
      excursionStages(group, grouped, fs, k, n);
    }
    processChains(chains, pending, n);
  }
  for (int c = 0; c < count; ++c) {
    if (tails[c].st) tails[c].finish(n);
  }
}