#include "render/RenderKernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/dsp/BiquadCascade.hpp"
#include "platform/dsp/Float4.hpp"
#include "render/BedFolds.hpp"
#include "render/ChannelTail.hpp"
#include "render/FloatEnvironment.hpp"
#include "render/KeepAlive.hpp"
#include "render/LayoutRenderKernel.hpp"
#include "render/PilotSlots.hpp"
#include "render/RenderKernelOutput.hpp"
#include "render/TapCapture.hpp"

namespace {

// The LFE channel's cinema level: +10 dB, 10^(10/20).
constexpr float kCinemaLFEGain = 3.16227766f;

// One fourth-order (Linkwitz-Riley) stage: the same second-order section twice.
inline float lr4(const BiquadCoeffs& c, std::array<BiquadState, 2>& s, float x) {
  return s[1].process(c, s[0].process(c, x));
}

// The exciter's shaped harmonic before its output filters, for one sample e of the
// band-limited bass: a level-normalised third-order Chebyshev shaper, weighted by how far the
// fast envelope stands above the slow one (onsets, not sustained tones). Exactly 0 for silence.
inline float exciterShape(const DevicePlan& dev, ChannelDSPState& st, float e, float fastRel,
                          float slowCoef, float peakRel) {
  const float a = std::fabs(e);
  st.exFast = a > st.exFast ? a : st.exFast * fastRel;
  st.exSlow += (a * 1.5707964f - st.exSlow) * slowCoef;
  st.exPeak = a > st.exPeak ? a : st.exPeak * peakRel;
  float h = 0.f;
  if (st.exPeak > 1e-12f && st.exFast > 1e-12f) {
    const float u = std::clamp(e / st.exPeak, -1.f, 1.f);
    const float t3 = 4.f * u * u * u - 3.f * u;
    // The slow envelope carries a margin so that the ripple of a steady tone never opens it.
    const float trans = std::clamp((st.exFast - 1.25f * st.exSlow) / st.exFast, 0.f, 1.f);
    h = t3 * st.exPeak * trans * dev.exGain;
  }
  return h;
}

// The exciter's added third harmonic for one bass-branch sample: the bass band-limited, shaped
// (exciterShape) and filtered.
inline float exciterSample(const DevicePlan& dev, ChannelDSPState& st, float x, float fastRel,
                           float slowCoef, float peakRel) {
  const float e = st.exBand.process(dev.exSubLP, x);
  const float h = exciterShape(dev, st, e, fastRel, slowCoef, peakRel);
  return st.exPostLP.process(dev.exPostLP, st.exPostHP.process(dev.exPostHP, h));
}

// One sample of a mix as a float, or four consecutive samples as an f4::Float4: the same
// operations in the same order either way, so the block runs four samples a step with the
// bits of the sample-by-sample sum.
template <class V> V samples(const float* p, int f);
template <> inline float samples<float>(const float* p, int f) { return p[f]; }
template <> inline f4::Float4 samples<f4::Float4>(const float* p, int f) { return f4::load(p + f); }
// float(f + 1), per lane.
template <class V> V countFrom(int f);
template <> inline float countFrom<float>(int f) { return float(f + 1); }
template <> inline f4::Float4 countFrom<f4::Float4>(int f) {
  // One conversion of four integers (exact below 2^24, as each float(f + i) is).
  return __builtin_convertvector(f4::Int4{f, f, f, f} + f4::Int4{1, 2, 3, 4}, f4::Float4);
}

// One channel's mix ahead of its filters: the stereo bed's live weights, the phantom centre,
// the layout feed, the duck, the ambience and the discrete bed faded in. The recursive parts
// (the phantom centre's filters and delay, the discrete fade's glide) run first, sample by
// sample, over a run of at most kRun samples into two small arrays; the rest is a plain sum
// per sample with no state, which mainAt computes one sample or four at a time.
struct ChannelMix {
  static constexpr int kRun = 64;
  static constexpr int kCfDelay = 32;

  const float *busL, *busR, *busC;
  float bedSideW, bedSideWR, bedCtrW;
  // The phantom centre (or a centre share draining out of a retired phantom block).
  bool centre, cfDrain, cfDelayed;
  float cfWeight, cfLegs;
  const BiquadCoeffs *cfShelf, *cfComp;
  // The positional layout path, blended over the stereo mix (see LayoutRenderKernel).
  bool layout;
  const float *layoutWeight, *layoutCf, *layoutFeed;
  bool ducked;
  float duckFrom, duckStep;
  bool ambience;
  float ambGain;
  const float* amb;
  // The discrete path, faded against the stereo path by discCur (50 ms for a full swing).
  bool discrete;
  float discTarget, discStep, dynGain;
  float dLW, dRW, dCentre, dLsW, dRsW, dTLW, dTRW, dLFEW;
  const float *dl, *dr, *dc, *dlfe, *dls, *drs, *dtl, *dtr;

  // Frames [from, from + len) of the recursive parts: cfOut[i] the phantom centre's term,
  // dOut[i] the discrete fade after its glide step (st's filters, ring and fade advance).
  void runState(ChannelDSPState& st, int from, int len, float* cfOut, float* dOut) const {
    if (centre) {
      for (int i = 0; i < len; ++i) {
        const int f = from + i;
        // On the layout path the phantom block's input moves to the lane's centre share.
        const float share = layout ? layoutWeight[f] * layoutCf[f] : 0.f;
        const float cfIn = cfDrain ? share : (layout ? cfLegs * busC[f] + share : cfLegs * busC[f]);
        const float cf = cfWeight * cfIn;
        float high = lr4(*cfShelf, st.cfHigh, cf);
        if (cfDelayed) {
          constexpr int kRing = ChannelDSPState::kCfDelayMax;
          const float delayed = st.cfRing[size_t((st.cfPos + kRing - kCfDelay) % kRing)];
          st.cfRing[size_t(st.cfPos)] = high;
          st.cfPos = (st.cfPos + 1) % kRing;
          high = delayed;
        }
        cfOut[i] = lr4(*cfComp, st.cfLow, cf) + high;
      }
    }
    if (discrete) {
      for (int i = 0; i < len; ++i) {
        if (st.discCur != discTarget) {
          st.discCur = discTarget > st.discCur ? std::min(1.f, st.discCur + discStep)
                                               : std::max(0.f, st.discCur - discStep);
        }
        dOut[i] = st.discCur;
      }
    }
  }

  // The discrete bed's main share at frame f, before the LFE and the dynamics gain.
  template <class V>
  [[gnu::always_inline]] V discreteMain(int f) const {
    return dLW * samples<V>(dl, f) + dRW * samples<V>(dr, f) + dCentre * samples<V>(dc, f) +
           dLsW * samples<V>(dls, f) + dRsW * samples<V>(drs, f) + dTLW * samples<V>(dtl, f) +
           dTRW * samples<V>(dtr, f);
  }

  // The bass branch's input at frame f: the plain input's share, faded towards the discrete
  // sub path (the LFE at its level plus the bass of every bed channel) by the discrete fade.
  template <class V>
  [[gnu::always_inline]] V subAt(int f, const float* d, float subShareW, const float* plainL,
                                 const float* plainR, float lfeGain) const {
    V subSrc = subShareW * (samples<V>(plainL, f) + samples<V>(plainR, f));
    if (discrete) {
      V dSub = dLFEW * (lfeGain * samples<V>(dlfe, f) +
                        (samples<V>(dl, f) + samples<V>(dr, f) + samples<V>(dc, f) + samples<V>(dls, f) +
                         samples<V>(drs, f) + samples<V>(dtl, f) + samples<V>(dtr, f)));
      if (dynGain != 1.f) dSub *= dynGain;
      subSrc += samples<V>(d, 0) * (dSub - subSrc);
    }
    return subSrc;
  }

  // The main branch's input at frame f (cf and d point at f's entries of runState's arrays).
  // A channel with a bass branch (withSub) takes the LFE there, not here.
  template <class V>
  [[gnu::always_inline]] V mainAt(int f, const float* cf, const float* d, bool withSub) const {
    V main{};
    if (bedSideW != 0.f) main += bedSideW * samples<V>(busL, f);
    if (bedSideWR != 0.f) main += bedSideWR * samples<V>(busR, f);
    if (bedCtrW != 0.f) main += bedCtrW * (2.f * samples<V>(busC, f));
    if (centre) main += samples<V>(cf, 0);
    if (layout) main += samples<V>(layoutWeight, f) * samples<V>(layoutFeed, f);
    if (ducked) main *= duckFrom + duckStep * countFrom<V>(f);
    if (ambience) main += ambGain * samples<V>(amb, f);
    if (discrete) {
      V dMain = discreteMain<V>(f);
      if (!withSub) dMain += dLFEW * samples<V>(dlfe, f);
      if (dynGain != 1.f) dMain *= dynGain;
      main += samples<V>(d, 0) * (dMain - main);
    }
    return main;
  }
};

// Renders one channel of a device for n frames into dst (n samples, contiguous): source
// selection, crossover and bass management, voicing, room correction and gain; tail.finish()
// then adds the delay. The sync pilot is added ahead of the delay line, so it rides the same
// alignment as the content. Where only filters and the excursion stage stand between the mix
// and the gain (no hand-off split, bass branch, audition tone or room fade), the per-sample
// pass stops at the mix and leaves them to the tail: one cascade over the block keeps its
// sections side by side instead of one sample through every section in turn.
void renderChannel(const RenderPlan& plan, const DevicePlan& dev, const ChannelPlan& ch,
                   const RenderFrontEnd& front, const ChainConstants& k, int n, bool stale,
                   PilotSlots::Cursor pilot, bool layout, float* dst, ChannelTail& tail) {
  ChannelDSPState& st = *ch.state;
  const bool wantRoom = plan.roomOn && dev.roomEQOn && !dev.roomCoeffs.empty();
  const float wetTarget = wantRoom ? 1.f : 0.f;
  const float discTarget = front.discreteActive ? 1.f : 0.f;
  if (stale) {
    st.resetHistories();
    st.gainCur = st.enterSilent.exchange(false, std::memory_order_relaxed) ? 0.f : ch.gainTarget;
    st.roomWet = wetTarget;
    st.discCur = discTarget;
    if (dev.excursionFLo > 0) st.excCoeffs = excursionCoeffs(plan.sampleRate, dev.excursionFLo, 0);
  }
  if (st.roomWet == 0.f && wantRoom) st.room.fill(BiquadState{});

  const float* busL = front.bus.srcL();
  const float* busR = front.bus.srcR();
  const float* busC = front.bus.srcC();
  // The plain (unseparated) input, delayed like every lane: the bass branch's source.
  const float* plainL = front.bus.srcPL();
  const float* plainR = front.bus.srcPR();
  const int sections = std::min<int>(int(dev.roomCoeffs.size()), kMaxRoomSections);
  const float gainA = plan.gainA;
  const float target = ch.gainTarget;
  const float delay = float(dev.delaySamples);
  const RoleMix& m = ch.mix;
  const bool hasMain = ch.bedSideW != 0.f || ch.bedSideWR != 0.f || ch.bedCtrW != 0.f;
  // The array has a woofer (this channel's own bass role included): the main branch is
  // high-passed at the crossover.
  const bool crossover = hasMain && dev.hp.has_value();
  const bool hand = dev.handLP && dev.handHP;
  const bool handIn = hand && (ch.handSideW != 0.f || ch.handSideWR != 0.f || ch.handCtrW != 0.f);
  const bool height = dev.heightOn && (m.l || m.r) && !m.c;
  const bool excite = m.sub && dev.exGain > 0.f;
  const bool phantom = m.cf && ch.cfGain != 0.f;
  // A centre share still gliding out of a retired phantom block runs through it alone.
  const bool cfDrain = layout && !phantom && front.layoutCfDrain;
  const float cfWeight = cfDrain ? plan.separation : ch.cfGain * plan.separation;
  ChannelMix mix;
  mix.busL = busL, mix.busR = busR, mix.busC = busC;
  mix.bedSideW = ch.bedSideW, mix.bedSideWR = ch.bedSideWR, mix.bedCtrW = ch.bedCtrW;
  mix.centre = (phantom || cfDrain) && cfWeight != 0.f;
  mix.cfDrain = cfDrain;
  mix.cfDelayed = m.r && !m.l;  // the right-hand fronts take the delayed high half
  mix.cfWeight = cfWeight;
  mix.cfLegs = BedFolds::phantomLegs(m);
  mix.cfShelf = &dev.cfShelf, mix.cfComp = &dev.cfComp;
  mix.layout = layout;
  mix.layoutWeight = front.layoutWeight.data();
  mix.layoutCf = front.layoutCf.data();
  mix.layoutFeed = front.layoutFeed.data();
  mix.ducked = dev.duck && (m.l || m.r || m.rl || m.rr) && !m.c;
  mix.duckFrom = front.duckFrom;
  mix.duckStep = (front.duckTo - front.duckFrom) / float(std::max(n, 1));
  mix.ambience = dev.ambGain > 0.f && front.ambActive && (m.rl || m.rr);
  mix.ambGain = dev.ambGain;
  mix.amb = m.rl ? front.ambL.data() : front.ambR.data();
  mix.discrete = st.discCur != 0.f || discTarget != 0.f;
  mix.discTarget = discTarget;
  mix.discStep = float(1.0 / (0.05 * plan.sampleRate));
  mix.dynGain = front.dynamicsGain;
  mix.dLW = ch.dLW, mix.dRW = ch.dRW, mix.dCentre = BedFolds::centreW(ch), mix.dLsW = ch.dLsW;
  mix.dRsW = ch.dRsW, mix.dTLW = ch.dTLW, mix.dTRW = ch.dTRW, mix.dLFEW = ch.dLFEW;
  mix.dl = front.disc[RenderFrontEnd::kBedL].data();
  mix.dr = front.disc[RenderFrontEnd::kBedR].data();
  mix.dc = front.disc[RenderFrontEnd::kBedC].data();
  mix.dlfe = front.disc[RenderFrontEnd::kBedLFE].data();
  mix.dls = front.disc[RenderFrontEnd::kBedLs].data();
  mix.drs = front.disc[RenderFrontEnd::kBedRs].data();
  mix.dtl = front.disc[RenderFrontEnd::kBedTL].data();
  mix.dtr = front.disc[RenderFrontEnd::kBedTR].data();
  // The discrete sub path: the LFE (+10 dB at cinema level) plus the bass of every bed
  // channel at unity, since the crossover takes the low band from every other speaker.
  const float lfeGain = plan.lfeCinema ? kCinemaLFEGain : 1.f;
  // The audition tone: a steady sine on the auditioned channel, 600 Hz (70 Hz for bass).
  const bool audition = ch.auditionGain > 0.f;
  const double auditionStep = 2.0 * M_PI * (plan.auditionIsSub ? 70.0 : 600.0) / plan.sampleRate;
  const float subGain = dev.subPolarity * dev.subShelfGain;

  tail.st = &st;
  tail.dst = dst;
  tail.target = target;
  tail.gainA = gainA;
  tail.delay = delay;
  tail.pilot = pilot;
  tail.chain = BiquadCascade::Chain{tail.coeffs, tail.states, 0, dst};
  tail.deferred = false;
  tail.trim = 1.f;
  tail.excursionFLo = 0.f;
  tail.post = BiquadCascade::Chain{tail.postCoeffs, tail.postStates, 0, dst};
  const bool roomOff = st.roomWet == 0.f && !wantRoom;
  const bool roomFull = st.roomWet == 1.f && wantRoom;
  // Every such chain, however short, defers its filters: the tails' cascades run four channels
  // at a time across devices, which beats the per-sample pass even for a single section. An
  // excursion stage goes to the tail between the filters ahead of it and the room sections.
  const bool cascade = !hand && !m.sub && !audition && (roomOff || roomFull);
  const bool bassBlock = m.sub && !hand && !audition && (roomOff || roomFull);
  if ((cascade || bassBlock) && dev.excursionFLo > 0.f) {
    tail.excursionFLo = dev.excursionFLo;
    tail.excFixed = &dev.excFixed;
  }
  if (cascade) {
    if (crossover) tail.add(*dev.hp, st.hp[0]), tail.add(*dev.hp, st.hp[1]);
    if (dev.hpLow) tail.add(*dev.hpLow, st.hpLow[0]), tail.add(*dev.hpLow, st.hpLow[1]);
    if (dev.presence) tail.add(*dev.presence, st.presence);
    if (height) tail.add(dev.height7k, st.height7k), tail.add(dev.height12k, st.height12k);
    if (roomFull) {
      for (int s = 0; s < sections; ++s) tail.addAfterExcursion(dev.roomCoeffs[size_t(s)], st.room[size_t(s)]);
    }
    tail.trim = roomFull ? dev.roomTrim : 1.f;
    tail.deferred = true;
  }
  // A bass channel with nothing in its chain that needs a sample at a time (no hand-off split,
  // audition tone or room fade) runs each run's filters side by side: the main branch's, the
  // bass low-pass and the exciter's band over the run, then the exciter's shaper and output
  // filters sample by sample; the excursion stage, room sections, trim and gain go to the tail
  // like a deferred channel's. Every filter sees the same samples in the same order.
  if (bassBlock) {
    if (roomFull) {
      for (int s = 0; s < sections; ++s) tail.addAfterExcursion(dev.roomCoeffs[size_t(s)], st.room[size_t(s)]);
    }
    tail.trim = roomFull ? dev.roomTrim : 1.f;
    tail.deferred = true;
  }

  // The per-sample pass reads the plan's weights and coefficients and keeps the main chain's
  // states in locals, stored back after the block: the output's stores cannot overwrite them,
  // so the compiler need not reload them for every sample. The arithmetic is unchanged.
  const float subShareW = ch.subShareW;
  const BiquadCoeffs hpC = dev.hp ? *dev.hp : BiquadCoeffs{};
  const BiquadCoeffs hpLowC = dev.hpLow ? *dev.hpLow : BiquadCoeffs{};
  const BiquadCoeffs presenceC = dev.presence ? *dev.presence : BiquadCoeffs{};
  const BiquadCoeffs h7C = dev.height7k, h12C = dev.height12k, subC = dev.subLP, excFixedC = dev.excFixed;
  std::array<BiquadState, 2> hpS = st.hp, hpLowS = st.hpLow, subS = st.sub;
  BiquadState presenceS = st.presence, h7S = st.height7k, h12S = st.height12k;
  BiquadState excFixedS = st.excFixed, excDynamicS = st.excDynamic;
  BiquadCoeffs excC = st.excCoeffs;
  float excEnv = st.excEnv;
  float gainCur = st.gainCur;
  const bool gainSettled = tail.settled(gainCur);
  const bool excursion = dev.excursionFLo > 0.f;
  const float excursionFLo = dev.excursionFLo;

  // The bass block's chains (see bassBlock), on the locals above.
  const BiquadCoeffs* mainCoeffs[7];
  BiquadState* mainStates[7];
  BiquadCascade::Chain mainChain{mainCoeffs, mainStates, 0, nullptr};
  const BiquadCoeffs* subCoeffs[2] = {&subC, &subC};
  BiquadState* subStates[2] = {&subS[0], &subS[1]};
  BiquadCascade::Chain subChain{subCoeffs, subStates, 2, nullptr};
  const BiquadCoeffs* exCoeffs[1] = {&dev.exSubLP};
  BiquadState* exStates[1] = {&st.exBand};
  BiquadCascade::Chain exChain{exCoeffs, exStates, 1, nullptr};
  if (bassBlock) {
    auto add = [&](const BiquadCoeffs& c, BiquadState& state) {
      mainCoeffs[mainChain.count] = &c;
      mainStates[mainChain.count++] = &state;
    };
    if (crossover) add(hpC, hpS[0]), add(hpC, hpS[1]);
    if (dev.hpLow) add(hpLowC, hpLowS[0]), add(hpLowC, hpLowS[1]);
    if (dev.presence) add(presenceC, presenceS);
    if (height) add(h7C, h7S), add(h12C, h12S);
  }

  // The mix runs in runs of ChannelMix::kRun samples: first the run's recursive parts, then
  // its sum (four samples a step where it ends at the mix, else one sample ahead of the chain).
  float cfRun[ChannelMix::kRun], dRun[ChannelMix::kRun];
  for (int from = 0; from < n; from += ChannelMix::kRun) {
    const int len = std::min(ChannelMix::kRun, n - from);
    mix.runState(st, from, len, cfRun, dRun);
    if (cascade) {
      int i = 0;
      for (; i + 4 <= len; i += 4) {
        f4::store(dst + from + i, mix.mainAt<f4::Float4>(from + i, cfRun + i, dRun + i, false));
      }
      for (; i < len; ++i) dst[from + i] = mix.mainAt<float>(from + i, cfRun + i, dRun + i, false);
      continue;
    }
    if (bassBlock) {
      float* out = dst + from;
      float low[ChannelMix::kRun], exc[ChannelMix::kRun];
      int i = 0;
      for (; i + 4 <= len; i += 4) {
        f4::store(out + i, mix.mainAt<f4::Float4>(from + i, cfRun + i, dRun + i, true));
        f4::store(low + i, mix.subAt<f4::Float4>(from + i, dRun + i, subShareW, plainL, plainR, lfeGain));
      }
      for (; i < len; ++i) {
        out[i] = mix.mainAt<float>(from + i, cfRun + i, dRun + i, true);
        low[i] = mix.subAt<float>(from + i, dRun + i, subShareW, plainL, plainR, lfeGain);
      }
      if (excite) std::copy(low, low + len, exc);
      const BiquadCascade::Chain* chains[3];
      int count = 0;
      if (mainChain.count > 0) mainChain.data = out, chains[count++] = &mainChain;
      subChain.data = low, chains[count++] = &subChain;
      if (excite) exChain.data = exc, chains[count++] = &exChain;
      BiquadCascade::process(chains, count, len);
      if (excite) {
        // The shaper and its output filters sample by sample in one loop: the filters'
        // recursion overlaps the envelopes'.
        const BiquadCoeffs postHP = dev.exPostHP, postLP = dev.exPostLP;
        BiquadState hpState = st.exPostHP, lpState = st.exPostLP;
        for (int j = 0; j < len; ++j) {
          const float h = exciterShape(dev, st, exc[j], k.exFastRel, k.exSlowCoef, k.exPeakRel);
          exc[j] = lpState.process(postLP, hpState.process(postHP, h));
        }
        st.exPostHP = hpState;
        st.exPostLP = lpState;
      }
      // x = main + low, low = the bass low-passed times its gain, plus the exciter's harmonic.
      const f4::Float4 g4 = f4::splat(subGain);
      int j = 0;
      for (; j + 4 <= len; j += 4) {
        f4::Float4 l = f4::load(low + j) * g4;
        if (excite) l += f4::load(exc + j);
        f4::store(out + j, f4::load(out + j) + l);
      }
      for (; j < len; ++j) {
        float l = low[j] * subGain;
        if (excite) l += exc[j];
        out[j] += l;
      }
      continue;
    }
    for (int i = 0; i < len; ++i) {
      const int f = from + i;
      float main = mix.mainAt<float>(f, cfRun + i, dRun + i, m.sub);
      const float subSrc = m.sub ? mix.subAt<float>(f, dRun + i, subShareW, plainL, plainR, lfeGain) : 0.f;
      if (crossover) main = lr4(hpC, hpS, main);
      if (dev.hpLow) main = lr4(hpLowC, hpLowS, main);
      if (hand) {
        float handed = main;
        if (handIn) {
          handed += ch.handSideW * busL[f] + ch.handSideWR * busR[f] + ch.handCtrW * (2.f * busC[f]);
        }
        main = lr4(*dev.handHP, st.handHP, main) +
               dev.subPolarity * lr4(*dev.handLP, st.handLP, handed);
      }
      if (dev.presence) main = presenceS.process(presenceC, main);
      if (height) main = h12S.process(h12C, h7S.process(h7C, main));

      float x = main;
      if (m.sub) {
        float low = lr4(subC, subS, subSrc) * subGain;
        if (excite) low += exciterSample(dev, st, subSrc, k.exFastRel, k.exSlowCoef, k.exPeakRel);
        x += low;
      }

      if (audition) {
        x += ch.auditionGain * float(std::sin(st.auditionPhase));
        st.auditionPhase += auditionStep;
        if (st.auditionPhase > 2.0 * M_PI) st.auditionPhase -= 2.0 * M_PI;
      }

      if (excursion) {
        excEnv = excursionEnvelope(excEnv, x, k.excAttack, k.excRelease);
        if ((f & 127) == 0) excC = excursionCoeffs(plan.sampleRate, excursionFLo, excEnv);
        x = excDynamicS.process(excC, excFixedS.process(excFixedC, x));
      }

      if (st.roomWet != 0.f || wantRoom) {
        float y = x;
        for (int s = 0; s < sections; ++s) y = biquadTick(dev.roomCoeffs[size_t(s)], st.room[size_t(s)], y);
        y *= dev.roomTrim;
        x = st.roomWet >= 1.f ? y : x + st.roomWet * (y - x);
        if (st.roomWet != wetTarget) {
          st.roomWet = wetTarget > st.roomWet ? std::min(1.f, st.roomWet + plan.roomWetStep)
                                              : std::max(0.f, st.roomWet - plan.roomWetStep);
        }
      }

      dst[f] = gainSettled ? tail.settledGainAndPilot(x, gainCur) : tail.gainAndPilot(x, gainCur);
    }
  }
  st.hp = hpS;
  st.hpLow = hpLowS;
  st.sub = subS;
  st.presence = presenceS;
  st.height7k = h7S;
  st.height12k = h12S;
  st.excFixed = excFixedS;
  st.excDynamic = excDynamicS;
  st.excCoeffs = excC;
  st.excEnv = excEnv;
  st.gainCur = gainCur;
}

// A device that renders nothing this cycle: its meter and its channels' meters read silence.
void silenceMeters(const DevicePlan& dev) {
  dev.state->rms.store(0.f, std::memory_order_relaxed);
  for (const ChannelPlan& ch : dev.channels) {
    if (ch.state) ch.state->rms.store(0.f, std::memory_order_relaxed);
  }
}

// Whether the device's channels are written to the output list this cycle (it renders, and it
// is not a node, whose lanes go to its stage).
bool writesOutputs(const DevicePlan& dev) {
  const bool node = dev.netSlot >= 0;
  return dev.state && dev.audible && !node && dev.uid.rfind("net:", 0) != 0;
}

// Clears what no device writes this cycle. A device overwrites every frame of its channels up
// to the cycle's length (writeOutputs), so those need no clearing first; a buffer that has
// channels nobody writes, frames past the longest cycle the render runs or a part frame at its
// end is cleared, whole where most of it is unwritten, else channel by channel.
void clearUnwritten(const RenderPlan& plan, const AudioBufferListView& output) {
  constexpr uint32_t kMarked = 256;  // channels past this are taken as unwritten (cleared)
  uint64_t written[kMarked / 64] = {};
  for (const DevicePlan& dev : plan.devices) {
    if (!writesOutputs(dev)) continue;
    const int count = std::min<int>(int(dev.channels.size()), PeakLimiter::kMaxChannels);
    for (int c = 0; c < count; ++c) {
      const int g = dev.outputOffset + dev.channels[size_t(c)].index;
      if (g >= 0 && uint32_t(g) < kMarked) written[g / 64] |= uint64_t(1) << (g % 64);
    }
  }
  auto isWritten = [&](uint32_t g) { return g < kMarked && (written[g / 64] >> (g % 64)) & 1; };
  uint32_t first = 0;
  for (uint32_t b = 0; b < output.count; ++b) {
    AudioBuffer& buf = output[b];
    const uint32_t channels = buf.numberChannels;
    if (buf.data) {
      uint32_t unwritten = 0;
      for (uint32_t k = 0; k < channels; ++k) unwritten += isWritten(first + k) ? 0 : 1;
      const bool ragged = buf.sampleCount() != buf.frames() * channels;  // a part frame at the end
      if (ragged || buf.frames() > uint32_t(RenderFrontEnd::kMaxCycle) || 2 * unwritten > channels) {
        std::memset(buf.data, 0, size_t(buf.sampleCount()) * sizeof(float));
      } else if (unwritten > 0) {
        for (uint32_t k = 0; k < channels; ++k) {
          if (isWritten(first + k)) continue;
          for (uint32_t f = 0; f < buf.frames(); ++f) buf.data[size_t(f) * channels + k] = 0.f;
        }
      }
    }
    first += channels;
  }
}

}  // namespace

void renderPlanBuffers(const RenderPlan& plan, const AudioBufferListView& input,
                       const AudioBufferListView& output, RenderFrontEnd& front,
                       uint64_t hostTime, bool hostTimeExact, bool demo) {
  ScopedFlushDenormals ftz;

  uint32_t cycle = 0;
  for (uint32_t b = 0; b < output.count; ++b) cycle = std::max(cycle, output[b].frames());
  clearUnwritten(plan, output);
  const int frames = std::min<int>(int(cycle), RenderFrontEnd::kMaxCycle);
  const int64_t block = front.blockCounter;
  const int64_t cycleStartIndex = front.renderIndex;

  // Node stage buffers start silent each cycle.
  for (const RenderPlan::NetBlock& nb : plan.netBlocks) {
    if (nb.slot < 0 || nb.slot >= RenderFrontEnd::kNetSlots) continue;
    auto& stage = front.netStages[size_t(nb.slot)];
    const size_t used = size_t(frames) * size_t(std::min(nb.lanes, RenderFrontEnd::kMaxNetLanes));
    std::fill(stage.begin(), stage.begin() + long(std::min(used, stage.size())), 0.f);
  }

  float* sum = front.deviceSum.data();
  const ChainConstants chain(plan.sampleRate);
  // The pilot sounds only live (a real host time) and while sync tracking is on.
  const bool emitPilot = plan.syncTracking && hostTime != 0;

  // The call's glide is set once the bus has run the first piece's hops, so an engage starts in
  // the call whose hops complete the bus's sector lanes.
  if (frames <= 0) layoutGlideCall(plan, front, 0, block);
  constexpr int kSlots = RenderFrontEnd::kMaxDeviceChannels;
  static_assert(PeakLimiter::kMaxChannels <= kSlots, "a device fits the scratch");
  ChannelTail tails[kSlots];

  for (int base = 0; base < frames; base += RenderFrontEnd::kMaxBlock) {
    const int n = std::min(RenderFrontEnd::kMaxBlock, frames - base);
    captureTap(plan, input, front, demo, base, n);
    front.processTap(n, plan.separation, plan.comp);
    if (base == 0) layoutGlideCall(plan, front, frames, block);
    layoutPiecePrepare(plan, front, base, n);

    // The devices' channels render into the scratch side by side, so that their cascades run
    // four channels at a time across devices; each device is then finished in order (tails,
    // limiter, meters, outputs). A device that would overflow the scratch first finishes those
    // before it.
    int used = 0, waiting = 0;
    const DevicePlan* rendered[kSlots];
    int firstSlot[kSlots];
    auto slot = [&](int i) {
      return front.deviceScratch.data() + size_t(i) * RenderFrontEnd::kMaxBlock;
    };
    auto finishWaiting = [&] {
      finishChannels(tails, used, n, plan.sampleRate, chain);
      for (int w = 0; w < waiting; ++w) {
        const DevicePlan& dev = *rendered[w];
        DeviceEngineState& ds = *dev.state;
        const bool node = dev.netSlot >= 0;
        const int count = std::min<int>(int(dev.channels.size()), PeakLimiter::kMaxChannels);
        float* bufs[PeakLimiter::kMaxChannels];
        for (int c = 0; c < count; ++c) bufs[c] = slot(firstSlot[w] + c);
        ds.limiter.process(bufs, count, n);
        ds.limGain.store(ds.limiter.lastMinGain(), std::memory_order_relaxed);

        if (count == 0) std::fill(sum, sum + n, 0.f);
        for (int c = 0; c < count; ++c) {
          const ChannelPlan& ch = dev.channels[size_t(c)];
          const float* out = bufs[c];
          const float sq = addAndSquare(sum, out, n, c == 0);
          if (ch.state) {
            ch.state->rms.store(n > 0 ? float(std::sqrt(sq / n)) : 0.f, std::memory_order_relaxed);
          }

          if (node) {
            if (dev.netSlot >= RenderFrontEnd::kNetSlots) continue;
            const int lanes = std::min(dev.netLanes, RenderFrontEnd::kMaxNetLanes);
            if (ch.index >= lanes) continue;
            float* stage = front.netStages[size_t(dev.netSlot)].data();
            for (int f = 0; f < n; ++f) {
              stage[size_t(base + f) * size_t(lanes) + size_t(ch.index)] = out[f];
            }
          }
        }
        if (!node) writeOutputs(output, dev, bufs, count, base, n);

        // An idle node must not fall asleep: its first lane carries a faint keep-alive.
        if (node && dev.keepAlive && dev.netSlot < RenderFrontEnd::kNetSlots) {
          const int lanes = std::min(dev.netLanes, RenderFrontEnd::kMaxNetLanes);
          float* stage = front.netStages[size_t(dev.netSlot)].data() + size_t(base) * size_t(lanes);
          KeepAlive::add(stage, lanes, n, front.renderIndex, plan.sampleRate);
        }

        // Device meter and sync ring (the programme as written, summed over its channels).
        const float sq = sumOfSquares(sum, n);
        ds.rms.store(n > 0 ? float(std::sqrt(sq / n)) : 0.f, std::memory_order_relaxed);
        if (!plan.auditionActive) {
          const int64_t w = ds.syncWrite.load(std::memory_order_relaxed);
          ds.writeSyncRing(w, sum, n);
          ds.syncWrite.store(w + n, std::memory_order_release);
        }
      }
      used = 0;
      waiting = 0;
    };

    for (const DevicePlan& dev : plan.devices) {
      if (!dev.state) continue;
      const bool node = dev.netSlot >= 0;
      if (!dev.audible || (dev.uid.rfind("net:", 0) == 0 && !node)) {
        // Muted, or a node without a block: it plays nothing, so its meters read silence rather
        // than the level of the last cycle it played.
        silenceMeters(dev);
        continue;
      }
      DeviceEngineState& ds = *dev.state;
      if (ds.lastRenderBlock != block && ds.lastRenderBlock != block - 1) ds.limiter.reset();
      ds.lastRenderBlock = block;

      // Render the device's channels; they are limited together when the device is finished.
      const int count = std::min<int>(int(dev.channels.size()), PeakLimiter::kMaxChannels);
      if (used + count > kSlots || waiting == kSlots) finishWaiting();
      rendered[waiting] = &dev;
      firstSlot[waiting++] = used;
      const PilotSlots::Cursor pilot = PilotSlots::Cursor::at(dev, front.renderIndex, emitPilot && !node);
      for (int c = 0; c < count; ++c) {
        const ChannelPlan& ch = dev.channels[size_t(c)];
        float* buf = slot(used);
        ChannelTail& tail = tails[used++];
        tail.st = nullptr;
        if (!ch.state) {
          std::fill(buf, buf + n, 0.f);
          continue;
        }
        ChannelDSPState& st = *ch.state;
        const bool stale = st.lastRenderBlock != block && st.lastRenderBlock != block - 1;
        if (stale) st.lfClear();  // layout smoothing from another stream or an old block
        const bool layout = layoutChannelFeed(plan, ch, front, base, n);
        renderChannel(plan, dev, ch, front, chain, n, stale, pilot, layout, buf, tail);
        st.lastRenderBlock = block;
      }
    }
    finishWaiting();
    front.renderIndex += n;
  }

  // Sync anchors: once per cycle, only for an exact host time.
  if (hostTimeExact && hostTime != 0) {
    for (const DevicePlan& dev : plan.devices) {
      if (!dev.state || !dev.audible) continue;
      DeviceEngineState& ds = *dev.state;
      if (ds.anchorLock.tryLock()) {
        ds.syncAnchorHost = hostTime;
        ds.syncAnchorPos = cycleStartIndex;
        ds.anchorLock.unlock();
      }
    }
  }

  // Stage each node block once per call.
  for (const RenderPlan::NetBlock& nb : plan.netBlocks) {
    if (nb.slot < 0 || nb.slot >= RenderFrontEnd::kNetSlots) continue;
    NetStageSink* sink = front.netSenders[size_t(nb.slot)].get();
    if (!sink || sink->asleep()) continue;
    sink->stage(front.netStages[size_t(nb.slot)].data(), frames, hostTime);
  }

  front.blockCounter = block + 1;
}
