#include "render/RenderPlanBuilder.hpp"

#include <algorithm>
#include <cmath>

#include "render/StereoRoles.hpp"

namespace {

bool isNodeUID(const std::string& uid) { return uid.rfind("net:", 0) == 0; }

double lookup(const std::map<std::string, double>& table, const std::string& uid,
              double fallback) {
  auto it = table.find(uid);
  return it == table.end() ? fallback : it->second;
}

RoleMix mixOf(const RoleSet& roles) {
  RoleMix m;
  m.l = roles.contains(Role::L);
  m.r = roles.contains(Role::R);
  m.c = roles.contains(Role::C);
  m.sub = roles.contains(Role::SUB);
  m.rl = roles.contains(Role::RL);
  m.rr = roles.contains(Role::RR);
  m.tl = roles.contains(Role::TL);
  m.tr = roles.contains(Role::TR);
  return m;
}

// Stereo-path weights of one channel: the left side source, the right side source, the
// source centre and the bass sum (see StereoRoles).
void setStereoWeights(ChannelPlan& ch) {
  const RoleMix& m = ch.mix;
  ch.bedSideW = (m.l || m.rl || m.tl) ? 1.f : 0.f;
  ch.bedSideWR = (m.r || m.rr || m.tr) ? 1.f : 0.f;
  ch.bedCtrW = m.c ? 1.f : 0.f;
  ch.subShareW = m.sub ? StereoRoles::kSubWeight : 0.f;
}

// The channel state of index within dev, reused when carried, else made and stored.
std::shared_ptr<ChannelDSPState> channelState(DeviceEngineState& dev, int index,
                                              int delayCapacity) {
  auto& slot = dev.channels[index];
  if (!slot || int(slot->delay.buf.size()) < delayCapacity) {
    slot = std::make_shared<ChannelDSPState>(delayCapacity);
  }
  return slot;
}

}  // namespace

int channelDelayCapacity(double sampleRate) {
  // 1.5 s of alignment at the stream's rate, and never less than 2^16 samples.
  return std::max(65536, int(std::ceil(sampleRate * 1.5)));
}

void RenderPlan::deriveFields() {
  tapIdx = TapIndices(tapMap);
  demoIdx = TapIndices(TapMap::legacy714);
  gainA = float(std::exp(-1.0 / (0.005 * sampleRate)));
  roomWetStep = float(1.0 / (0.05 * sampleRate));
}

RenderPlan RenderPlan::make(double rate, TapMap map) {
  RenderPlan p;
  p.sampleRate = rate;
  p.tapMap = std::move(map);
  p.deriveFields();
  return p;
}

std::shared_ptr<const RenderPlan> buildRenderPlan(const RenderPlanArgs& a, CarriedStates& carried,
                                                  LayoutMemory* /*layoutMemory*/,
                                                  LayoutRampMemory* /*layoutRamp*/) {
  auto plan = std::make_shared<RenderPlan>(RenderPlan::make(a.sampleRate, a.tapMap));
  RenderPlan& p = *plan;
  const EngineState& st = a.state;
  p.tapOutputChannels = a.tapOutputChannels;
  p.totalOutputChannels = a.totalOutputChannels;
  p.separation = float(st.separation);
  p.comp = st.comp;
  p.roomOn = st.roomEQ;
  p.lfeCinema = a.lfeCinema;
  p.syncTracking = st.syncTracking;

  const int delayCapacity = channelDelayCapacity(a.sampleRate);
  std::set<std::string> built;
  int nextSlot = 0;

  for (const DeviceRenderState& dev : st.devices) {
    if (dev.channels.empty()) continue;
    auto off = a.channelOffset.find(dev.uid);
    if (off == a.channelOffset.end()) continue;
    if (built.count(dev.uid)) continue;  // a uid is placed once
    const bool node = isNodeUID(dev.uid);

    // Node lane limit: channels at or beyond the node's lane count are left out.
    int laneLimit = -1;
    if (node) {
      auto lanes = a.netLanes.find(dev.uid);
      if (lanes != a.netLanes.end()) laneLimit = std::max(0, lanes->second);
    }

    auto& stateSlot = carried[dev.uid];
    if (!stateSlot) stateSlot = std::make_shared<DeviceEngineState>();
    built.insert(dev.uid);

    DevicePlan dp;
    dp.uid = dev.uid;
    dp.outputOffset = a.tapOutputChannels + off->second;
    dp.state = stateSlot;
    dp.audible = dev.audible;
    dp.roomEQOn = dev.roomEQOn;
    dp.centerGain = float(dev.dsp.center);
    dp.bleed = float(dev.dsp.bleed);
    dp.exGain = float(dev.dsp.exciter);
    dp.subShelfGain = float(dev.dsp.bass);
    dp.subPolarity = float(lookup(a.bassPolarity, dev.uid, 1.0) < 0 ? -1.0 : 1.0);
    dp.keepAlive = node;
    dp.trimVelPerSample = float(lookup(a.trimVelocities, dev.uid, 0.0) / 1000.0);

    const double alignMs = lookup(a.alignmentMs, dev.uid, 0.0) + dev.dsp.delay;
    dp.delaySamples = std::clamp(int(std::lround(alignMs * a.sampleRate / 1000.0)), 0,
                                 delayCapacity - 2);

    if (auto eq = a.roomEQ.find(dev.uid); eq != a.roomEQ.end()) {
      const auto& sections = eq->second.sections;
      const size_t n = std::min<size_t>(sections.size(), kMaxRoomSections);
      dp.roomCoeffs.assign(sections.begin(), sections.begin() + long(n));
      dp.roomTrim = eq->second.trim;
    }

    const double levelGain = std::pow(10.0, lookup(a.levelDB, dev.uid, 0.0) / 20.0);
    int maxIndex = -1;
    for (const ChannelRender& cr : dev.channels) {
      if (cr.index < 0) continue;
      if (laneLimit >= 0 && cr.index >= laneLimit) continue;
      ChannelPlan ch;
      ch.index = cr.index;
      ch.mix = mixOf(cr.roles);
      setStereoWeights(ch);
      ch.gainTarget = float(st.master * dev.dsp.loud * std::pow(10.0, cr.trimDB / 20.0) *
                            levelGain);
      ch.state = channelState(*stateSlot, cr.index, delayCapacity);
      maxIndex = std::max(maxIndex, cr.index);
      dp.channels.push_back(std::move(ch));
    }

    if (node) {
      RenderPlan::NetBlock block;
      block.uid = dev.uid;
      block.globalStart = dp.outputOffset;
      block.lanes = laneLimit >= 0 ? std::min(laneLimit, maxIndex + 1) : maxIndex + 1;
      block.slot = nextSlot;
      if (block.lanes > 0) {
        ++nextSlot;
        dp.netSlot = block.slot;
        dp.netLanes = block.lanes;
        p.netBlocks.push_back(block);
      }
    }
    p.devices.push_back(std::move(dp));
  }
  p.netActive = !p.netBlocks.empty();

  // States of devices no longer built are dropped (the plans that still hold them keep them
  // alive until they are retired).
  for (auto it = carried.begin(); it != carried.end();) {
    it = built.count(it->first) ? std::next(it) : carried.erase(it);
  }
  return plan;
}
