#include "render/RenderKernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/FloatEnvironment.hpp"
#include "render/LayoutRenderKernel.hpp"

namespace {

// Where one global output channel lives: its buffer's samples, channel stride and frames.
struct ChannelSlot {
  float* data = nullptr;
  uint32_t stride = 0;
  uint32_t frames = 0;
};

// The slot of global channel g, or an empty slot when no buffer holds it.
ChannelSlot locate(const AudioBufferListView& out, int g) {
  if (g < 0) return {};
  uint32_t first = 0;
  for (uint32_t b = 0; b < out.count; ++b) {
    const AudioBuffer& buf = out[b];
    const uint32_t ch = buf.numberChannels;
    if (uint32_t(g) < first + ch) {
      if (!buf.data) return {};
      return ChannelSlot{buf.data + (uint32_t(g) - first), ch, buf.frames()};
    }
    first += ch;
  }
  return {};
}

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.f; }

// The tap's left and right input for frames [base, base + n): one interleaved buffer, or one
// mono buffer per channel. Non-finite samples are replaced by silence.
void captureInput(const AudioBufferListView& input, int base, int n, float* outL, float* outR) {
  std::fill(outL, outL + n, 0.f);
  std::fill(outR, outR + n, 0.f);
  if (input.count == 0 || !input.buffers) return;
  const AudioBuffer& first = input[0];
  if (!first.data || first.numberChannels == 0) return;
  const int frames0 = int(first.frames());
  if (first.numberChannels == 1 && input.count >= 2 && input[1].data &&
      input[1].numberChannels >= 1) {
    const AudioBuffer& second = input[1];
    const int frames1 = int(second.frames());
    const uint32_t stride1 = second.numberChannels;
    for (int f = 0; f < n; ++f) {
      const int src = base + f;
      if (src < frames0) outL[f] = finiteOrZero(first.data[src]);
      if (src < frames1) outR[f] = finiteOrZero(second.data[size_t(src) * stride1]);
    }
    return;
  }
  const uint32_t stride = first.numberChannels;
  for (int f = 0; f < n; ++f) {
    const int src = base + f;
    if (src >= frames0) break;
    const float* frame = first.data + size_t(src) * stride;
    outL[f] = finiteOrZero(frame[0]);
    outR[f] = finiteOrZero(stride > 1 ? frame[1] : frame[0]);
  }
}

// The demo's left and right lanes for frames [base, base + n).
void captureDemo(const RenderFrontEnd& front, const TapIndices&, int base, int n, float* outL,
                 float* outR) {
  const float* lanes = front.demoScratch.data();
  for (int f = 0; f < n; ++f) {
    const float* frame = lanes + size_t(base + f) * 6;
    outL[f] = finiteOrZero(frame[0]);
    outR[f] = finiteOrZero(frame[1]);
  }
}

// One fourth-order (Linkwitz-Riley) stage: the same second-order section twice.
inline float lr4(const BiquadCoeffs& c, std::array<BiquadState, 2>& s, float x) {
  return s[1].process(c, s[0].process(c, x));
}

// The exciter's added third harmonic for one bass-branch sample: a level-normalised
// third-order Chebyshev shaper of the band-limited bass, weighted by how far the fast
// envelope stands above the slow one (onsets, not sustained tones). Exactly 0 for silence.
inline float exciterSample(const DevicePlan& dev, ChannelDSPState& st, float x, float fastRel,
                           float slowCoef, float peakRel) {
  const float e = st.exBand.process(dev.exSubLP, x);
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
  return st.exPostLP.process(dev.exPostLP, st.exPostHP.process(dev.exPostHP, h));
}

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
BiquadCoeffs excursionCoeffs(double fs, float fLo, float env) {
  const double drive = std::clamp(double(env) / 0.5, 0.0, 1.0);
  return BiquadDesign::highPass(fs, 20.0 * std::pow(double(fLo) / 20.0, drive));
}

// Renders one channel of a device for n frames into dst (n samples, contiguous): source
// selection, crossover and bass management, voicing, room correction, gain and delay.
void renderChannel(const RenderPlan& plan, const DevicePlan& dev, const ChannelPlan& ch,
                   const RenderFrontEnd& front, const ChainConstants& k, int n, bool stale,
                   float* dst) {
  ChannelDSPState& st = *ch.state;
  const bool wantRoom = plan.roomOn && dev.roomEQOn && !dev.roomCoeffs.empty();
  const float wetTarget = wantRoom ? 1.f : 0.f;
  if (stale) {
    st.resetHistories();
    st.gainCur = ch.gainTarget;
    st.roomWet = wetTarget;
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
  const float cfWeight = ch.cfGain * plan.separation;
  const bool cfDelayed = m.r && !m.l;  // the right-hand fronts take the delayed high half
  constexpr int kCfDelay = 32;
  const bool ducked = dev.duck && (m.l || m.r || m.rl || m.rr) && !m.c;
  const float duckStep = (front.duckTo - front.duckFrom) / float(std::max(n, 1));
  const bool ambience = dev.ambGain > 0.f && front.ambActive && (m.rl || m.rr);
  const float* amb = m.rl ? front.ambL.data() : front.ambR.data();
  const float subGain = dev.subPolarity * dev.subShelfGain;

  for (int f = 0; f < n; ++f) {
    const float l = busL[f], r = busR[f], c2 = 2.f * busC[f];
    float main = 0.f;
    if (ch.bedSideW != 0.f) main += ch.bedSideW * l;
    if (ch.bedSideWR != 0.f) main += ch.bedSideWR * r;
    if (ch.bedCtrW != 0.f) main += ch.bedCtrW * c2;

    if (phantom && cfWeight != 0.f) {
      const float cf = cfWeight * busC[f];
      float high = lr4(dev.cfShelf, st.cfHigh, cf);
      if (cfDelayed) {
        const float delayed = st.cfRing[size_t((st.cfPos + ChannelDSPState::kCfDelayMax - kCfDelay) %
                                               ChannelDSPState::kCfDelayMax)];
        st.cfRing[size_t(st.cfPos)] = high;
        st.cfPos = (st.cfPos + 1) % ChannelDSPState::kCfDelayMax;
        high = delayed;
      }
      main += lr4(dev.cfComp, st.cfLow, cf) + high;
    }
    if (ducked) main *= front.duckFrom + duckStep * float(f + 1);
    if (ambience) main += dev.ambGain * amb[f];
    if (crossover) main = lr4(*dev.hp, st.hp, main);
    if (dev.hpLow) main = lr4(*dev.hpLow, st.hpLow, main);
    if (hand) {
      float handed = main;
      if (handIn) handed += ch.handSideW * l + ch.handSideWR * r + ch.handCtrW * c2;
      main = lr4(*dev.handHP, st.handHP, main) +
             dev.subPolarity * lr4(*dev.handLP, st.handLP, handed);
    }
    if (dev.presence) main = st.presence.process(*dev.presence, main);
    if (height) main = st.height12k.process(dev.height12k, st.height7k.process(dev.height7k, main));

    float x = main;
    if (m.sub) {
      const float subSrc = ch.subShareW * (plainL[f] + plainR[f]);
      float low = lr4(dev.subLP, st.sub, subSrc) * subGain;
      if (excite) low += exciterSample(dev, st, subSrc, k.exFastRel, k.exSlowCoef, k.exPeakRel);
      x += low;
    }

    if (dev.excursionFLo > 0.f) {
      const float a = std::fabs(x);
      st.excEnv = a > st.excEnv ? st.excEnv + (a - st.excEnv) * k.excAttack : st.excEnv * k.excRelease;
      if ((f & 127) == 0) st.excCoeffs = excursionCoeffs(plan.sampleRate, dev.excursionFLo, st.excEnv);
      x = st.excDynamic.process(st.excCoeffs, st.excFixed.process(dev.excFixed, x));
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

    st.gainCur = target + (st.gainCur - target) * gainA;
    x *= st.gainCur;
    dst[f] = st.delay.process(x, delay);
  }

  // A history that went non-finite is cleared so the sound recovers.
  bool finite = std::isfinite(st.gainCur);
  for (int f = 0; f < n && finite; ++f) finite = std::isfinite(dst[f]);
  if (!finite) {
    for (int f = 0; f < n; ++f) {
      if (!std::isfinite(dst[f])) dst[f] = 0.f;
    }
    st.resetHistories();
    st.gainCur = target;
  }
}

}  // namespace

void renderPlanBuffers(const RenderPlan& plan, const AudioBufferListView& input,
                       const AudioBufferListView& output, RenderFrontEnd& front,
                       uint64_t hostTime, bool hostTimeExact, bool demo) {
  ScopedFlushDenormals ftz;

  uint32_t cycle = 0;
  for (uint32_t b = 0; b < output.count; ++b) {
    AudioBuffer& buf = output[b];
    if (buf.data) std::memset(buf.data, 0, size_t(buf.sampleCount()) * sizeof(float));
    cycle = std::max(cycle, buf.frames());
  }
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

  for (int base = 0; base < frames; base += RenderFrontEnd::kMaxBlock) {
    const int n = std::min(RenderFrontEnd::kMaxBlock, frames - base);
    if (demo) {
      captureDemo(front, plan.demoIdx, base, n, front.scratchL.data(), front.scratchR.data());
    } else {
      captureInput(input, base, n, front.scratchL.data(), front.scratchR.data());
    }
    front.processTap(n, plan.separation, plan.comp);

    for (const DevicePlan& dev : plan.devices) {
      if (!dev.audible || !dev.state) continue;
      const bool node = dev.netSlot >= 0;
      if (dev.uid.rfind("net:", 0) == 0 && !node) continue;  // a node without a block
      DeviceEngineState& ds = *dev.state;
      if (ds.lastRenderBlock != block && ds.lastRenderBlock != block - 1) ds.limiter.reset();
      ds.lastRenderBlock = block;

      // Render the device's channels, then limit them together.
      const int count = std::min<int>(int(dev.channels.size()), PeakLimiter::kMaxChannels);
      float* bufs[PeakLimiter::kMaxChannels];
      for (int c = 0; c < count; ++c) {
        const ChannelPlan& ch = dev.channels[size_t(c)];
        bufs[c] = front.deviceScratch.data() + size_t(c) * RenderFrontEnd::kMaxBlock;
        if (!ch.state) {
          std::fill(bufs[c], bufs[c] + n, 0.f);
          continue;
        }
        ChannelDSPState& st = *ch.state;
        const bool stale = st.lastRenderBlock != block && st.lastRenderBlock != block - 1;
        renderChannel(plan, dev, ch, front, chain, n, stale, bufs[c]);
        st.lastRenderBlock = block;
      }
      ds.limiter.process(bufs, count, n);
      ds.limGain.store(ds.limiter.lastMinGain(), std::memory_order_relaxed);

      std::fill(sum, sum + n, 0.f);
      for (int c = 0; c < count; ++c) {
        const ChannelPlan& ch = dev.channels[size_t(c)];
        const float* out = bufs[c];
        double sq = 0;
        for (int f = 0; f < n; ++f) {
          sum[f] += out[f];
          sq += double(out[f]) * double(out[f]);
        }
        if (ch.state) ch.state->rms.store(n > 0 ? float(std::sqrt(sq / n)) : 0.f, std::memory_order_relaxed);

        if (node) {
          if (dev.netSlot >= RenderFrontEnd::kNetSlots) continue;
          const int lanes = std::min(dev.netLanes, RenderFrontEnd::kMaxNetLanes);
          if (ch.index >= lanes) continue;
          float* stage = front.netStages[size_t(dev.netSlot)].data();
          for (int f = 0; f < n; ++f) stage[size_t(base + f) * size_t(lanes) + size_t(ch.index)] = out[f];
        } else {
          const int global = dev.outputOffset + ch.index;
          const ChannelSlot slot = locate(output, global);
          if (!slot.data) continue;
          const int limit = std::min<int>(n, int(slot.frames) - base);
          for (int f = 0; f < limit; ++f) slot.data[size_t(base + f) * slot.stride] = out[f];
        }
      }

      // Device meter and sync ring (the programme as written, summed over its channels).
      double sq = 0;
      for (int f = 0; f < n; ++f) sq += double(sum[f]) * double(sum[f]);
      ds.rms.store(n > 0 ? float(std::sqrt(sq / n)) : 0.f, std::memory_order_relaxed);
      if (!plan.auditionActive) {
        int64_t w = ds.syncWrite.load(std::memory_order_relaxed);
        float* ring = ds.syncRing.data();
        for (int f = 0; f < n; ++f, ++w) ring[w & (DeviceEngineState::kSyncRingSize - 1)] = sum[f];
        ds.syncWrite.store(w, std::memory_order_release);
      }
    }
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

  layoutGlideCall(plan, front, frames, block);
  front.blockCounter = block + 1;
}
