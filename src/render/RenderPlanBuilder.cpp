#include "render/RenderPlanBuilder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/Text.hpp"
#include "render/BedFolds.hpp"
#include "render/LayoutDiffuse.hpp"
#include "render/LayoutPlanRule.hpp"
#include "render/PilotSlots.hpp"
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
// source centre and the bass sum (see StereoRoles). On a channel that also carries the
// centre, the bass branch takes the whole sum, so that its low-pass half and the centre's
// high-pass half add back to the pair's flat sum.
void setStereoWeights(ChannelPlan& ch) {
  const RoleMix& m = ch.mix;
  ch.bedSideW = (m.l || m.rl || m.tl) ? 1.f : 0.f;
  ch.bedSideWR = (m.r || m.rr || m.tr) ? 1.f : 0.f;
  ch.bedCtrW = m.c ? 1.f : 0.f;
  ch.subShareW = m.sub ? (m.c ? 1.f : StereoRoles::kSubWeight) : 0.f;
}

// The pure-leg diffuse weights of a rear or height lane, per side: 1 under the additive law (the
// weight the layout kernel's floor uses, so such a lane gets no floor), 0 under the shared law.
void setPureSideWeights(ChannelPlan& ch, bool additive) {
  const RoleMix& m = ch.mix;
  ch.pureSideW = additive && (m.rl || m.tl) ? 1.f : 0.f;
  ch.pureSideWR = additive && (m.rr || m.tr) ? 1.f : 0.f;
  // pureCtrW stays 0: the kernel carries the centre on the bed weight.
}

// The shared (non-additive) mixing law: each carrier of a role gets 1/N of it, N the role's
// carrying channels among the devices that play. Indexed by Role's order L, R, C, SUB, RL, RR,
// TL, TR; a role nobody carries keeps share 1.
struct RoleShares {
  float l = 1, r = 1, c = 1, sub = 1, rl = 1, rr = 1, tl = 1, tr = 1;
};

RoleShares roleShares(const std::array<int, 8>& carriers) {
  auto share = [](int n) { return n > 1 ? 1.f / float(n) : 1.f; };
  return RoleShares{share(carriers[0]), share(carriers[1]), share(carriers[2]), share(carriers[3]),
                    share(carriers[4]), share(carriers[5]), share(carriers[6]), share(carriers[7])};
}

void countCarriers(const RoleMix& m, std::array<int, 8>& carriers) {
  const bool has[8] = {m.l, m.r, m.c, m.sub, m.rl, m.rr, m.tl, m.tr};
  for (size_t i = 0; i < 8; ++i) carriers[i] += has[i] ? 1 : 0;
}

// Scales a channel's weights by the shares of the roles they come from; a fold onto a front
// takes that front's share.
void applyShares(ChannelPlan& ch, const RoleShares& s) {
  const RoleMix& m = ch.mix;
  const float front = m.l ? s.l : (m.r ? s.r : 1.f);
  ch.bedSideW *= m.l ? s.l : (m.rl ? s.rl : s.tl);
  ch.bedSideWR *= m.r ? s.r : (m.rr ? s.rr : s.tr);
  ch.bedCtrW *= s.c;
  ch.subShareW *= s.sub;
  ch.cfGain *= front;
  ch.dLW *= s.l;
  ch.dRW *= s.r;
  ch.dCW *= s.c;
  ch.dLFEW *= m.sub ? s.sub : front;
  ch.dLsW *= m.rl ? s.rl : s.l;
  ch.dRsW *= m.rr ? s.rr : s.r;
  ch.dTLW *= s.tl;
  ch.dTRW *= s.tr;
}

// Voicing filters of the chain.
constexpr double kPresenceHz = 2500, kPresenceDB = 2.5, kPresenceQ = 1.0;
constexpr double kHeightLowHz = 7000, kHeightLowDB = 4.4, kHeightHighHz = 12000,
                 kHeightHighDB = -4.8, kHeightQ = 1.4;
constexpr double kExciterBandHz = 100, kExciterPostHPHz = 60, kExciterPostLPHz = 400;
// The phantom centre is decorrelated between the fronts above this frequency only.
constexpr double kPhantomSplitHz = 1200;
// A speaker tuned above this low limit gets the level-dependent excursion high-pass.
constexpr double kExcursionMinFLo = 40;

// Which bed roles some speaker of the plan carries.
struct Carriers {
  bool centre, sub, surroundLeft, surroundRight, heightsLeft, heightsRight;
};

constexpr float kBedFold = 0.70710678f;  // -3 dB
constexpr float kAuditionGain = 0.1f;

// Discrete-path weights of one channel over the eight bed channels (L, R, C, LFE, Ls, Rs and
// each side's tops; rears and wides are folded into the surrounds and fronts at capture). A
// channel plays its own roles at unity; a bed channel without a speaker folds onto the
// speakers of its side: the LFE onto the fronts at unity, the surrounds onto the fronts at
// -3 dB; the centre reaches the fronts through their phantom fold and the tops of a side
// without a top speaker ride its surround bed (see BedFolds), so no member's own weights move
// when another joins or leaves. Nothing crosses sides.
void setDiscreteWeights(ChannelPlan& ch, const Carriers& c) {
  const RoleMix& m = ch.mix;
  const bool front = m.l || m.r;
  ch.dLW = m.l ? 1.f : 0.f;
  ch.dRW = m.r ? 1.f : 0.f;
  ch.dCW = m.c ? 1.f : 0.f;
  ch.dLFEW = m.sub ? 1.f : (!c.sub && front ? 1.f : 0.f);
  ch.dLsW = m.rl ? 1.f : (!c.surroundLeft && m.l ? kBedFold : 0.f);
  ch.dRsW = m.rr ? 1.f : (!c.surroundRight && m.r ? kBedFold : 0.f);
  ch.dTLW = m.tl ? 1.f : 0.f;
  ch.dTRW = m.tr ? 1.f : 0.f;
}

// The fold lines of a plan, in their fixed order.
std::vector<std::string> foldLines(const Carriers& c, const TapMap& map) {
  std::vector<std::string> lines;
  if (c.heightsLeft && c.heightsRight) lines.emplace_back("tops \u2192 height pair \u22123 dB");
  else if (c.heightsLeft) lines.emplace_back("left tops \u2192 height, right \u2192 surrounds");
  else if (c.heightsRight) lines.emplace_back("right tops \u2192 height, left \u2192 surrounds");
  else lines.emplace_back("heights \u2192 surrounds \u22123 dB");
  if (!c.surroundLeft || !c.surroundRight) lines.emplace_back("surrounds \u2192 fronts \u22123 dB");
  if (map.wideLeft || map.wideRight) lines.emplace_back("wides \u2192 front + surround \u22123 dB");
  if (!c.sub) lines.emplace_back("LFE \u2192 fronts, split");
  if (!c.centre) lines.emplace_back("centre \u2192 front pair, phantom");
  return lines;
}

// A share as the truth rows print it: the weight to two decimals, trailing zeros dropped,
// and the multiplication sign ("1\u00d7", "0.71\u00d7").
std::string shareText(float w) {
  std::string t = Text::format("%.2f", double(w));
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t + "\u00d7";
}

// What a device plays from a stereo and from a discrete source, one row per (source,
// channel) with a weight. The phantom centre plays the extracted voice scaled by the
// separation (the kernel's phantom weight), so its row follows the separation and leaves the
// table at separation 0, where nothing is extracted.
RenderPlan::Truth truthRows(const DevicePlan& dp, const Carriers& c, float separation) {
  RenderPlan::Truth t;
  for (const ChannelPlan& ch : dp.channels) {
    const RoleMix& m = ch.mix;
    auto stereo = [&](const char* code, const char* detail, float w) {
      if (w > 0) t.stereo.push_back(PlayingRow{code, detail, shareText(w)});
    };
    stereo("L", m.tl ? "left side, as height" : (m.l ? "left side" : "left side, folded"), ch.bedSideW);
    stereo("R", m.tr ? "right side, as height" : (m.r ? "right side" : "right side, folded"), ch.bedSideWR);
    stereo("C", "voice", ch.bedCtrW);
    stereo("C", "voice, phantom", m.cf ? BedFolds::phantomLegs(m) * ch.cfGain * separation : 0.f);
    stereo("SUB", "bass of both sides", ch.subShareW);
    auto discrete = [&](const char* code, bool own, const char* ownDetail, const char* foldDetail,
                        float w) {
      if (w > 0) t.discrete.push_back(PlayingRow{code, own ? ownDetail : foldDetail, shareText(w)});
    };
    discrete("L", m.l, "own channel", "folded", ch.dLW);
    discrete("R", m.r, "own channel", "folded", ch.dRW);
    discrete("C", m.c, "own channel", "centre folded, phantom", BedFolds::centreW(ch));
    discrete("LFE", m.sub, "own channel", "LFE folded", ch.dLFEW);
    discrete("Ls", m.rl, "own channel", "surround folded", ch.dLsW);
    discrete("Rs", m.rr, "own channel", "surround folded", ch.dRsW);
    discrete("TL", m.tl, "height channel", "tops folded", BedFolds::topsLeftW(ch, c.heightsLeft));
    discrete("TR", m.tr, "height channel", "tops folded", BedFolds::topsRightW(ch, c.heightsRight));
  }
  return t;
}

// The channel state of index within dev, reused when carried, else made and stored.
std::shared_ptr<ChannelDSPState> channelState(DeviceEngineState& dev, int index,
                                              int delayCapacity, const std::string& uid,
                                              double sampleRate) {
  auto& slot = dev.channels[index];
  if (!slot || int(slot->delay.buf.size()) < delayCapacity) {
    slot = std::make_shared<ChannelDSPState>(delayCapacity);
    LayoutDiffuse::installFilter(*slot, uid, index, sampleRate);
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
                                                  LayoutMemory* layoutMemory,
                                                  LayoutRampMemory* layoutRamp) {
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
  const double fs = a.sampleRate;

  // Devices the plan places, for the array-wide rules below.
  auto placed = [&](const DeviceRenderState& d) {
    return !d.channels.empty() && a.channelOffset.count(d.uid) && !a.failedOver.count(d.uid);
  };
  // A node plays only its channels below its lane count (-1: no limit).
  auto laneLimitOf = [&](const DeviceRenderState& d) {
    if (!isNodeUID(d.uid)) return -1;
    auto lanes = a.netLanes.find(d.uid);
    return lanes == a.netLanes.end() ? -1 : std::max(0, lanes->second);
  };
  bool subCarrier = false, centreCarrier = false;
  std::array<int, 8> roleCarriers{};
  std::set<std::string> counted;
  for (const DeviceRenderState& d : st.devices) {
    if (!placed(d) || !d.audible) continue;
    const bool first = counted.insert(d.uid).second;
    const int limit = laneLimitOf(d);
    for (const ChannelRender& c : d.channels) {
      if (first && c.index >= 0 && (limit < 0 || c.index < limit)) countCarriers(mixOf(c.roles), roleCarriers);
      subCarrier = subCarrier || c.roles.contains(Role::SUB);
      centreCarrier = centreCarrier || c.roles.contains(Role::C);
      p.surroundLeft = p.surroundLeft || c.roles.contains(Role::RL);
      p.surroundRight = p.surroundRight || c.roles.contains(Role::RR);
      p.heightsLeft = p.heightsLeft || c.roles.contains(Role::TL);
      p.heightsRight = p.heightsRight || c.roles.contains(Role::TR);
    }
  }
  const Carriers carriers{centreCarrier, subCarrier, p.surroundLeft, p.surroundRight,
                          p.heightsLeft, p.heightsRight};
  const RoleShares shares = roleShares(roleCarriers);
  p.activeFolds = foldLines(carriers, a.tapMap);
  // Speakers protected below their measured low limit.
  auto protectedFLo = [&](const DeviceRenderState& d) -> double {
    auto cap = a.capability.find(d.uid);
    return cap == a.capability.end() ? 0.0 : std::max(0.0, cap->second.fLo);
  };
  std::set<std::string> built;
  std::set<std::string> ducking;  // failed speakers kept while their gains glide to 0
  int nextSlot = 0;

  for (const DeviceRenderState& dev : st.devices) {
    if (dev.channels.empty()) continue;
    auto off = a.channelOffset.find(dev.uid);
    if (off == a.channelOffset.end()) continue;
    if (built.count(dev.uid)) continue;  // a uid is placed once
    const bool node = isNodeUID(dev.uid);
    // A failed speaker plays nothing. A local one the plan placed before stays in it with its
    // gains at 0, so its lanes duck on the 5 ms gain glide instead of cutting; one with nothing
    // to duck sits out, marked to come back from silence when it heals.
    const bool failed = a.failedOver.count(dev.uid) > 0;
    if (failed) {
      auto known = carried.find(dev.uid);
      const bool ducks = !node && known != carried.end() && known->second && !known->second->satOutFailed;
      if (!ducks) {
        if (!node) {
          auto& slot = carried[dev.uid];
          if (!slot) slot = std::make_shared<DeviceEngineState>(a.sampleRate);
          slot->satOutFailed = true;
        }
        continue;
      }
    }

    // Node lane limit: channels at or beyond the node's lane count are left out.
    const int laneLimit = laneLimitOf(dev);

    auto& stateSlot = carried[dev.uid];
    if (!stateSlot) stateSlot = std::make_shared<DeviceEngineState>(a.sampleRate);
    built.insert(dev.uid);
    const bool returning = stateSlot->satOutFailed;
    stateSlot->satOutFailed = false;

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
    if (failed) ducking.insert(dev.uid);
    dp.trimVelPerSample = float(lookup(a.trimVelocities, dev.uid, 0.0) / 1000.0);
    const double xover = dev.dsp.xover > 0 ? dev.dsp.xover : 120.0;
    if (subCarrier) dp.hp = BiquadDesign::highPass(fs, xover);
    dp.subLP = BiquadDesign::lowPass(fs, xover);
    if (dev.presence) dp.presence = BiquadDesign::peaking(fs, kPresenceHz, kPresenceDB, kPresenceQ);
    dp.heightOn = a.heightVirtual;
    dp.height7k = BiquadDesign::peaking(fs, kHeightLowHz, kHeightLowDB, kHeightQ);
    dp.height12k = BiquadDesign::peaking(fs, kHeightHighHz, kHeightHighDB, kHeightQ);
    if (const double fLo = protectedFLo(dev); fLo > 0) dp.hpLow = BiquadDesign::highPass(fs, fLo);
    dp.cfComp = BiquadDesign::lowPass(fs, kPhantomSplitHz);
    dp.cfShelf = BiquadDesign::highPass(fs, kPhantomSplitHz);
    dp.ambGain = float(std::max(0.0, a.ambienceAmount));
    dp.exSubLP = BiquadDesign::lowPass(fs, kExciterBandHz);
    dp.exPostHP = BiquadDesign::highPass(fs, kExciterPostHPHz);
    dp.exPostLP = BiquadDesign::lowPass(fs, kExciterPostLPHz);
    if (dev.tuneFLo > kExcursionMinFLo) {
      dp.excursionFLo = float(dev.tuneFLo);
      dp.excFixed = BiquadDesign::highPass(fs, dev.tuneFLo / 2);
    }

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
      // No speaker carries the centre: the fronts fold it in as a phantom.
      ch.mix.cf = !centreCarrier && (ch.mix.l || ch.mix.r) && !ch.mix.c;
      ch.cfGain = ch.mix.cf ? 1.f : 0.f;
      dp.duck = dp.duck || ch.mix.l || ch.mix.r || ch.mix.rl || ch.mix.rr;
      setStereoWeights(ch);
      setPureSideWeights(ch, a.additive);
      setDiscreteWeights(ch, carriers);
      if (!a.additive) applyShares(ch, shares);
      if (!failed && st.auditionUID && st.auditionRole && *st.auditionUID == dev.uid &&
          cr.roles.contains(*st.auditionRole) && dev.audible) {
        ch.auditionGain = kAuditionGain;
        p.auditionActive = true;
        p.auditionIsSub = *st.auditionRole == Role::SUB;
      }
      ch.gainTarget = failed ? 0.f
                             : float(st.master * dev.dsp.loud * std::pow(10.0, cr.trimDB / 20.0) *
                                     levelGain);
      ch.state = channelState(*stateSlot, cr.index, delayCapacity, dev.uid, fs);
      if (returning) ch.state->enterSilent.store(true, std::memory_order_relaxed);
      ch.state->failedOut.store(failed, std::memory_order_relaxed);
      maxIndex = std::max(maxIndex, cr.index);
      dp.channels.push_back(std::move(ch));
    }

    if (node) {
      RenderPlan::NetBlock block;
      block.uid = dev.uid;
      block.globalStart = dp.outputOffset;
      // The block is as wide as the node's stream (its sender takes that many lanes per frame);
      // without a lane count, as wide as the node's highest channel.
      block.lanes = laneLimit >= 0 ? laneLimit : maxIndex + 1;
      block.slot = nextSlot;
      if (a.netSlots) {
        auto slot = a.netSlots->find(dev.uid);
        block.slot = slot == a.netSlots->end() ? -1 : slot->second;
      }
      if (block.lanes > 0 && block.slot >= 0) {
        ++nextSlot;
        dp.netSlot = block.slot;
        dp.netLanes = block.lanes;
        p.netBlocks.push_back(block);
      }
    }
    if (!failed) p.truthByUID[dp.uid] = truthRows(dp, carriers, p.separation);
    p.devices.push_back(std::move(dp));
  }
  p.netActive = !p.netBlocks.empty();
  PilotSlots::assign(p, st.devices, a.pilotCarriers, a.pilotGains);
  for (DevicePlan& dp : p.devices) {
    if (ducking.count(dp.uid)) dp.pilot.clear();  // a failed speaker sends no pilot either
  }

  // Bass hand-over: with no woofer in the array, the low band that protected speakers cannot
  // play goes to the unprotected local speakers, split at the highest protected limit; each
  // receiving channel reproduces the protected channels' sources in equal shares.
  if (!subCarrier) {
    double handFLo = 0;
    float handL = 0, handR = 0, handC = 0;
    for (const DevicePlan& dp : p.devices) {
      if (!dp.hpLow || !dp.audible || dp.netSlot >= 0 || ducking.count(dp.uid)) continue;
      const auto& d = *std::find_if(st.devices.begin(), st.devices.end(),
                                    [&](const DeviceRenderState& x) { return x.uid == dp.uid; });
      handFLo = std::max(handFLo, protectedFLo(d));
      for (const ChannelPlan& ch : dp.channels) {
        handL += ch.bedSideW;
        handR += ch.bedSideWR;
        handC += ch.bedCtrW;
      }
    }
    int receivers = 0;
    for (const DevicePlan& dp : p.devices) {
      if (!dp.hpLow && dp.audible && dp.netSlot < 0 && !ducking.count(dp.uid)) receivers += int(dp.channels.size());
    }
    if (handFLo > 0 && receivers > 0) {
      for (DevicePlan& dp : p.devices) {
        if (dp.hpLow || !dp.audible || dp.netSlot >= 0 || ducking.count(dp.uid)) continue;
        dp.handLP = BiquadDesign::lowPass(fs, handFLo);
        dp.handHP = BiquadDesign::highPass(fs, handFLo);
        for (ChannelPlan& ch : dp.channels) {
          ch.handSideW = handL / float(receivers);
          ch.handSideWR = handR / float(receivers);
          ch.handCtrW = handC / float(receivers);
        }
      }
    }
  }

  applyLayoutRule(p, a, layoutMemory, layoutRamp);

  // States of devices that no longer have output channels are dropped (the plans that still
  // hold them keep them alive until they are retired). A device that keeps its channels but sits
  // out this plan (absent from the state for a while, failed over) keeps its state by uid: when
  // it returns, its first render finds the state stale and starts it afresh (a device back from
  // failover with its gains from 0), and the engine can clear it by uid at that moment.
  for (auto it = carried.begin(); it != carried.end();) {
    it = a.channelOffset.count(it->first) ? std::next(it) : carried.erase(it);
  }
  return plan;
}
