#pragma once
// What is left of each channel's chain after the render kernel's per-sample pass, and the pass
// that finishes every channel of a cycle together: the filters the pass left (four channels at a
// time across devices), the excursion stage, the room sections, then gain, pilot, delay and the
// recovery from non-finite values. Real-time safe: no allocation, no locks.
#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/dsp/BiquadCascade.hpp"
#include "render/PilotSlots.hpp"
#include "render/RenderPlan.hpp"

// Per-call constants of the chain.
struct ChainConstants {
  float exFastRel, exSlowCoef, exPeakRel, excAttack, excRelease;
  explicit ChainConstants(double fs)
      : exFastRel(float(std::exp(-1.0 / (0.06 * fs)))),
        exSlowCoef(float(1.0 - std::exp(-1.0 / (0.04 * fs)))),
        exPeakRel(float(std::exp(-1.0 / (0.3 * fs)))),
        excAttack(float(1.0 - std::exp(-1.0 / (0.005 * fs)))),
        excRelease(float(std::exp(-1.0 / (0.2 * fs)))) {}
};

// The excursion high-pass's drive-dependent corner: from 20 Hz at rest up to the speaker's
// limit at full drive (an input peak of 0.5), on a logarithmic scale.
BiquadCoeffs excursionCoeffs(double fs, float fLo, float env);

// The excursion stage's level after sample x: a fast rise, a slow fall. Both arms, then a
// select by mask: which arm the level takes changes from sample to sample, and a branch on it
// would often be mispredicted.
inline float excursionEnvelope(float env, float x, float attack, float release) {
  const float a = std::fabs(x);
  const float rise = env + (a - env) * attack, fall = env * release;
  const uint32_t rising = 0u - uint32_t(a > env);
  return std::bit_cast<float>((std::bit_cast<uint32_t>(rise) & rising) |
                              (std::bit_cast<uint32_t>(fall) & ~rising));
}

// What is left of one channel's chain after its per-sample pass: the filter cascade when the
// pass stopped at the mix (run later, four channels at a time across devices), then the gain
// glide, the pilot, the alignment delay and the recovery from non-finite values. A channel
// with an excursion stage splits its cascade around it: the filters ahead of the stage, the
// stage itself (its level follows the samples one by one), then the room sections.
struct ChannelTail {
  ChannelDSPState* st = nullptr;
  float* dst = nullptr;
  float target = 0.f, gainA = 0.f, delay = 0.f, trim = 1.f;
  PilotSlots::Cursor pilot;
  bool deferred = false;  // the per-sample pass stopped at the mix
  // The cascade still to run (count 0: the per-sample pass ran the whole chain).
  const BiquadCoeffs* coeffs[8 + kMaxRoomSections];
  BiquadState* states[8 + kMaxRoomSections];
  BiquadCascade::Chain chain;
  // The deferred excursion stage (excursionFLo 0: none) and the cascade after it.
  float excursionFLo = 0.f;
  const BiquadCoeffs* excFixed = nullptr;
  const BiquadCoeffs* postCoeffs[kMaxRoomSections];
  BiquadState* postStates[kMaxRoomSections];
  BiquadCascade::Chain post;

  void add(const BiquadCoeffs& c, BiquadState& s) {
    coeffs[chain.count] = &c;
    states[chain.count++] = &s;
  }
  // A section after the excursion stage when the channel has one, else at the cascade's end.
  void addAfterExcursion(const BiquadCoeffs& c, BiquadState& s) {
    if (excursionFLo <= 0.f) return add(c, s);
    postCoeffs[post.count] = &c;
    postStates[post.count++] = &s;
  }

  // The excursion stage over dst[0 .. n): the level envelope, its drive-dependent corner
  // (recomputed every 128 frames of the block) and the fixed and dynamic high-pass sections,
  // sample by sample as the per-sample pass runs it.
  void excursionStage(double fs, float attack, float release, int n);

  // The gain glide and the pilot on one sample.
  // The gain glided one sample towards its target and applied, then the pilot added; gain is
  // the glide's state (the channel's, or a copy the per-sample pass keeps in a local).
  float gainAndPilot(float x, float& gain) {
    gain = target + (gain - target) * gainA;
    x *= gain;
    if (pilot) x += pilot.next();
    return x;
  }
  float gainAndPilot(float x) { return gainAndPilot(x, st->gainCur); }
  // The same for a gain that has settled: a step would leave its bits as they are.
  float settledGainAndPilot(float x, float gain) {
    x *= gain;
    if (pilot) x += pilot.next();
    return x;
  }
  // Whether a glide step from gain leaves it bit for bit unchanged (so does every later one).
  bool settled(float gain) const {
    return std::bit_cast<uint32_t>(target + (gain - target) * gainA) == std::bit_cast<uint32_t>(gain);
  }

  // The room trim and the gain over dst[from ... n): the glide sample by sample while it
  // moves; from the sample where a step leaves the gain's bits unchanged every later step
  // would too, so the rest of the block is a plain multiply (the same bits). The pilot is
  // added afterwards, in order.
  void trimAndGain(int from, int n) {
    float gain = st->gainCur;
    int f = from;
    for (; f < n; ++f) {
      if (settled(gain)) break;
      gain = target + (gain - target) * gainA;
      dst[f] = (dst[f] * trim) * gain;
    }
    st->gainCur = gain;
    const float t = trim;
    for (; f < n; ++f) dst[f] = (dst[f] * t) * gain;
    if (pilot) {
      for (int i = from; i < n; ++i) dst[i] += pilot.next();
    }
  }

  // After the cascade: room trim, gain and pilot; then the delay and the recovery.
  void finish(int n);
};

// Finishes count channels' tails over n frames: their cascades across devices, the excursion
// stages and the cascades after them, then each channel's gain, delay and recovery.
void finishChannels(ChannelTail* tails, int count, int n, double fs, const ChainConstants& k);
