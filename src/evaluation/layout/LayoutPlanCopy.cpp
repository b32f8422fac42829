#include "evaluation/layout/LayoutPlanCopy.hpp"

#include <cassert>

namespace {

float& weightAt(ChannelPlan& c, int i) {
  float* const fields[18] = {&c.gainTarget, &c.cfGain,   &c.bedSideW, &c.bedSideWR, &c.pureSideWR,
                             &c.bedCtrW,    &c.pureSideW, &c.pureCtrW, &c.subShareW, &c.dLW,
                             &c.dRW,        &c.dLsW,     &c.dRsW,     &c.dCW,       &c.dLFEW,
                             &c.dTLW,       &c.dTRW,     &c.auditionGain};
  return *fields[i];
}

// Which legs keep each weight position (all is never isolated). The bed weights play the bus's
// L, R and C lanes, which morph from the plain pair (separation 0) to the extracted side
// residuals and centre (separation 1): at full separation they are the side and centre legs.
bool keeps(int position, LayoutLeg leg, bool extracted) {
  if (extracted && (position == 2 || position == 3)) return leg == LayoutLeg::side;
  if (extracted && position == 5) return leg == LayoutLeg::centre;
  switch (position) {
    case 0:
    case 17: return true;
    case 1: return leg == LayoutLeg::phantom;
    case 2:
    case 3:
    case 5: return leg == LayoutLeg::bed;
    case 4:
    case 6: return leg == LayoutLeg::side;
    case 7: return leg == LayoutLeg::centre;
    case 8: return leg == LayoutLeg::bass;
    default: return false;  // the direct discrete-input weights belong to no leg
  }
}

LayoutChannel isolatedRow(LayoutChannel row, const RoleMix& mix, LayoutLeg leg) {
  const bool keepZ = (leg == LayoutLeg::centre && (mix.c || row.ctr)) ||
                     (leg == LayoutLeg::phantom && row.cfS0) || leg == LayoutLeg::all;
  const bool keepSides = leg == LayoutLeg::side || leg == LayoutLeg::all;
  if (!keepZ) row.wZ = 0;
  if (!keepSides) row.wM2 = row.wM1 = row.wP1 = row.wP2 = 0;
  // The diffuse residual a lane takes is its side's residual: it belongs to the side leg only,
  // so that the legs add up to the whole instead of each carrying it.
  if (!keepSides) row.engL = row.engR = row.addL = row.addR = false;
  return row;
}

}  // namespace

std::array<float, 18> layoutWeights(const ChannelPlan& c) {
  return {c.gainTarget, c.cfGain, c.bedSideW, c.bedSideWR, c.pureSideWR, c.bedCtrW,
          c.pureSideW,  c.pureCtrW, c.subShareW, c.dLW,    c.dRW,        c.dLsW,
          c.dRsW,       c.dCW,    c.dLFEW,    c.dTLW,      c.dTRW,       c.auditionGain};
}

ChannelPlan layoutChannel(const ChannelPlan& channel, const RoleMix& mix, std::span<const float> w,
                          std::optional<int> index) {
  assert(w.size() >= 18);
  ChannelPlan out = channel;
  out.index = index.value_or(channel.index);
  out.mix = mix;
  for (int i = 0; i < 18 && size_t(i) < w.size(); ++i) weightAt(out, i) = w[size_t(i)];
  return out;
}

RenderPlan layoutCopy(const RenderPlan& plan, const LayoutChannelFn& channel,
                      const LayoutDeviceGainFn& ambGain, const LayoutDeviceGainFn& exGain,
                      std::optional<float> separation, std::optional<bool> layoutEngaged) {
  RenderPlan out = RenderPlan::make(plan.sampleRate, plan.tapMap);
  out.tapOutputChannels = plan.tapOutputChannels;
  out.totalOutputChannels = plan.totalOutputChannels;
  out.devices.reserve(plan.devices.size());
  for (size_t d = 0; d < plan.devices.size(); ++d) {
    const DevicePlan& src = plan.devices[d];
    DevicePlan dev = src;  // every field, the shared state reference included
    dev.channels.clear();
    dev.channels.reserve(src.channels.size());
    for (size_t c = 0; c < src.channels.size(); ++c) {
      dev.channels.push_back(channel ? channel(int(d), int(c), src.channels[c]) : src.channels[c]);
    }
    dev.ambGain = ambGain ? ambGain(src) : src.ambGain;
    dev.exGain = exGain ? exGain(src) : src.exGain;
    out.devices.push_back(std::move(dev));
  }
  out.separation = separation.value_or(plan.separation);
  out.comp = plan.comp;
  out.roomOn = plan.roomOn;
  out.heightsLeft = plan.heightsLeft;
  out.heightsRight = plan.heightsRight;
  out.surroundLeft = plan.surroundLeft;
  out.surroundRight = plan.surroundRight;
  out.netActive = plan.netActive;
  out.netBlocks = plan.netBlocks;
  out.truthByUID = plan.truthByUID;
  out.activeFolds = plan.activeFolds;
  out.auditionActive = plan.auditionActive;
  out.auditionIsSub = plan.auditionIsSub;
  out.lfeCinema = plan.lfeCinema;
  out.layoutEngaged = layoutEngaged.value_or(plan.layoutEngaged);
  out.layoutStatus = plan.layoutStatus;
  out.layoutGen = plan.layoutGen;
  out.syncTracking = plan.syncTracking;
  return out;
}

RenderPlan layoutIsolated(const RenderPlan& plan, LayoutLeg keep) {
  if (keep == LayoutLeg::all) return layoutCopy(plan, nullptr);
  const bool extracted = plan.separation == 1.f;
  auto channel = [keep, extracted](int, int, const ChannelPlan& src) {
    std::array<float, 18> w = layoutWeights(src);
    for (int i = 0; i < 18; ++i) {
      if (!keeps(i, keep, extracted)) w[size_t(i)] = 0;
    }
    ChannelPlan out = layoutChannel(src, src.mix, w);
    // The bass handed over from protected speakers is part of the bass feed.
    if (keep != LayoutLeg::bass) out.handSideW = out.handSideWR = out.handCtrW = 0;
    if (src.lf) out.lf = isolatedRow(*src.lf, src.mix, keep);
    return out;
  };
  auto amb = [keep](const DevicePlan& d) { return keep == LayoutLeg::velvet ? d.ambGain : 0.f; };
  auto ex = [keep](const DevicePlan& d) { return keep == LayoutLeg::bass ? d.exGain : 0.f; };
  return layoutCopy(plan, channel, amb, ex);
}
