#include "render/RenderKernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/FloatEnvironment.hpp"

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

// One channel's stereo-path source sample from the bus lanes.
inline float stereoSource(const ChannelPlan& ch, float busL, float busR, float busC) {
  float x = 0.f;
  if (ch.bedSideW != 0.f) x += ch.bedSideW * busL;
  if (ch.bedSideWR != 0.f) x += ch.bedSideWR * busR;
  if (ch.bedCtrW != 0.f) x += ch.bedCtrW * (2.f * busC);
  if (ch.subShareW != 0.f) x += ch.subShareW * (busL + busR);
  return x;
}

// Renders one channel of a device for n frames into dst (n samples, contiguous).
void renderChannel(const RenderPlan& plan, const DevicePlan& dev, const ChannelPlan& ch,
                   const RenderFrontEnd& front, int n, bool stale, float* dst) {
  ChannelDSPState& st = *ch.state;
  const bool wantRoom = plan.roomOn && dev.roomEQOn && !dev.roomCoeffs.empty();
  const float wetTarget = wantRoom ? 1.f : 0.f;
  if (stale) {
    st.resetHistories();
    st.gainCur = ch.gainTarget;
    st.roomWet = wetTarget;
  }
  if (st.roomWet == 0.f && wantRoom) st.room.fill(BiquadState{});

  const float* busL = front.bus.srcL();
  const float* busR = front.bus.srcR();
  const float* busC = front.bus.srcC();
  const int sections = std::min<int>(int(dev.roomCoeffs.size()), kMaxRoomSections);
  const float gainA = plan.gainA;
  const float target = ch.gainTarget;
  const float delay = float(dev.delaySamples);

  for (int f = 0; f < n; ++f) {
    float x = stereoSource(ch, busL[f], busR[f], busC[f]);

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

  // A filter history that went non-finite is cleared so the sound recovers.
  if (!std::isfinite(st.gainCur)) st.gainCur = target;
  for (int s = 0; s < sections; ++s) {
    if (!biquadStateFinite(st.room[size_t(s)])) st.room.fill(BiquadState{});
  }
  for (int f = 0; f < n; ++f) {
    if (!std::isfinite(dst[f])) {
      dst[f] = 0.f;
      st.resetHistories();
      st.gainCur = target;
    }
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

  float* chan = front.channelScratch.data();
  float* sum = front.deviceSum.data();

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
      std::fill(sum, sum + n, 0.f);
      for (const ChannelPlan& ch : dev.channels) {
        if (!ch.state) continue;
        ChannelDSPState& st = *ch.state;
        const bool stale = st.lastRenderBlock != block && st.lastRenderBlock != block - 1;
        renderChannel(plan, dev, ch, front, n, stale, chan);
        st.lastRenderBlock = block;

        double sq = 0;
        for (int f = 0; f < n; ++f) {
          sum[f] += chan[f];
          sq += double(chan[f]) * double(chan[f]);
        }
        st.rms.store(n > 0 ? float(std::sqrt(sq / n)) : 0.f, std::memory_order_relaxed);

        if (node) {
          if (dev.netSlot >= RenderFrontEnd::kNetSlots) continue;
          const int lanes = std::min(dev.netLanes, RenderFrontEnd::kMaxNetLanes);
          if (ch.index >= lanes) continue;
          float* stage = front.netStages[size_t(dev.netSlot)].data();
          for (int f = 0; f < n; ++f) stage[size_t(base + f) * size_t(lanes) + size_t(ch.index)] = chan[f];
        } else {
          const int global = dev.outputOffset + ch.index;
          const ChannelSlot slot = locate(output, global);
          if (!slot.data) continue;
          const int limit = std::min<int>(n, int(slot.frames) - base);
          for (int f = 0; f < limit; ++f) slot.data[size_t(base + f) * slot.stride] = chan[f];
        }
      }

      // Device meter and sync ring (the programme as written, summed over its channels).
      DeviceEngineState& ds = *dev.state;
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

  front.blockCounter = block + 1;
}
