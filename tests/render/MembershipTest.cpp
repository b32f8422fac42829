// Leave and join are additive: when a member leaves or joins, every other member keeps its role
// weights, gains and delay; only the fold keys its absence calls for may appear or retire.
#include <gtest/gtest.h>

#include <vector>

#include "render/BedFolds.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

DeviceRenderState dev(const std::string& uid, std::vector<Role> roles) {
  DeviceRenderState d;
  d.uid = uid;
  int i = 0;
  for (Role r : roles) d.channels.push_back(ChannelRender{i++, RoleSet{r}, 0.0});
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  d.roomEQOn = true;
  return d;
}

std::shared_ptr<const RenderPlan> plan(const std::vector<DeviceRenderState>& devices,
                                       std::map<std::string, double> align = {}) {
  RenderPlanArgs a;
  a.state.devices = devices;
  a.state.separation = 0.5;
  int offset = 0;
  for (const DeviceRenderState& d : devices) {
    a.channelOffset[d.uid] = offset;
    offset += int(d.channels.size());
  }
  a.totalOutputChannels = offset + 2;
  a.alignmentMs = std::move(align);
  CarriedStates carried;
  return buildRenderPlan(a, carried);
}

// What a membership change must leave alone on a bystander channel.
std::vector<float> ownWeights(const ChannelPlan& c) {
  return {c.bedSideW, c.bedSideWR, c.pureSideW, c.pureSideWR, c.bedCtrW, c.pureCtrW,
          c.mix.sub ? c.subShareW : 0.f, c.dLW, c.dRW, c.dCW, c.dTLW, c.dTRW,
          c.mix.rl ? c.dLsW : 0.f, c.mix.rr ? c.dRsW : 0.f, c.gainTarget};
}

// Every member of each array leaves in turn (and joins back: the same comparison read the other
// way); the others keep their own weights and delays.
TEST(Membership, EveryLeaveKeepsTheBystandersOwnWeightsAndDelays) {
  const std::vector<std::vector<DeviceRenderState>> arrays = {
      {dev("rw", {Role::L, Role::R}), dev("bt", {Role::RL, Role::RR}),
       dev("net:c", {Role::L, Role::R, Role::SUB, Role::C})},
      {dev("fl", {Role::L}), dev("fr", {Role::R}), dev("c", {Role::C}), dev("sub", {Role::SUB}),
       dev("tl", {Role::TL}), dev("tr", {Role::TR}), dev("sl", {Role::RL}), dev("sr", {Role::RR})},
      {dev("bar", {Role::L, Role::C, Role::R}), dev("net:h", {Role::TL, Role::TR}),
       dev("w", {Role::SUB})},
  };
  for (const auto& all : arrays) {
    std::map<std::string, double> align;
    for (size_t i = 0; i < all.size(); ++i) align[all[i].uid] = 3.0 * double(i);
    const auto full = plan(all, align);
    for (size_t gone = 0; gone < all.size(); ++gone) {
      std::vector<DeviceRenderState> rest = all;
      rest.erase(rest.begin() + long(gone));
      const auto without = plan(rest, align);
      for (const DeviceRenderState& d : rest) {
        const DevicePlan* a = nullptr;
        const DevicePlan* b = nullptr;
        for (const DevicePlan& x : full->devices) if (x.uid == d.uid) a = &x;
        for (const DevicePlan& x : without->devices) if (x.uid == d.uid) b = &x;
        ASSERT_TRUE(a && b) << d.uid;
        ASSERT_EQ(a->channels.size(), b->channels.size());
        EXPECT_EQ(a->delaySamples, b->delaySamples) << d.uid << " without " << all[gone].uid;
        for (size_t c = 0; c < a->channels.size(); ++c) {
          EXPECT_EQ(ownWeights(a->channels[c]), ownWeights(b->channels[c]))
              << d.uid << "[" << c << "] without " << all[gone].uid;
        }
      }
    }
  }
}

// The folds a missing member calls for, at their levels: centre (phantom) and LFE at unity,
// surrounds at -3 dB on the fronts of their side only.
TEST(Membership, MissingMembersFoldOntoTheFronts) {
  const auto fronts = plan({dev("rw", {Role::L, Role::R})});
  const ChannelPlan& l = fronts->devices[0].channels[0];
  const ChannelPlan& r = fronts->devices[0].channels[1];
  EXPECT_TRUE(l.mix.cf);
  EXPECT_FLOAT_EQ(l.cfGain, 1.f);
  EXPECT_FLOAT_EQ(BedFolds::centreW(l), BedFolds::kFold);
  EXPECT_FLOAT_EQ(l.dLFEW, 1.f);
  EXPECT_NEAR(l.dLsW, 0.7071f, 1e-4f);
  EXPECT_EQ(l.dRsW, 0.f);
  EXPECT_NEAR(r.dRsW, 0.7071f, 1e-4f);
  EXPECT_EQ(r.dLsW, 0.f);
  // No top speaker: the tops reach the fronts with the surround fold.
  EXPECT_EQ(l.dTLW, 0.f);
  EXPECT_NEAR(BedFolds::topsLeftW(l, fronts->heightsLeft), 0.7071f, 1e-4f);

  // One lane holding both fronts folds the centre once per leg, as the two fronts above do
  // together, so its sum keeps the centre whatever the separation takes out of its legs.
  DeviceRenderState both = dev("mono", {Role::L});
  both.channels[0].roles = RoleSet{Role::L, Role::R};
  const auto mono = plan({both});
  const ChannelPlan& lr = mono->devices[0].channels[0];
  EXPECT_TRUE(lr.mix.cf);
  EXPECT_FLOAT_EQ(BedFolds::phantomLegs(lr.mix), 2.f);
  EXPECT_FLOAT_EQ(BedFolds::centreW(lr), 2 * BedFolds::kFold);
  EXPECT_FLOAT_EQ(BedFolds::phantomLegs(l.mix), 1.f);

  const auto full = plan({dev("rw", {Role::L, Role::R}), dev("bt", {Role::RL, Role::RR}),
                          dev("c", {Role::C, Role::SUB})});
  const ChannelPlan& fl = full->devices[0].channels[0];
  EXPECT_FALSE(fl.mix.cf);
  EXPECT_EQ(BedFolds::centreW(fl), 0.f);
  EXPECT_EQ(fl.dLFEW, 0.f);
  EXPECT_EQ(fl.dLsW, 0.f);
}

// A zone node takes L and R at the front's share, its own delay, and the next block after the
// node already there; nobody else moves.
TEST(Membership, ZoneJoinsWithItsOwnDelayAndTheNextBlock) {
  const std::vector<DeviceRenderState> base = {dev("rw", {Role::L, Role::R}),
                                               dev("net:c", {Role::L, Role::R, Role::SUB, Role::C})};
  auto withZone = base;
  withZone.push_back(dev("net:z", {Role::L, Role::R}));
  const auto p0 = plan(base);
  const auto pz = plan(withZone, {{"net:z", 30.0}});
  ASSERT_EQ(pz->netBlocks.size(), 2u);
  EXPECT_EQ(pz->netBlocks[0], p0->netBlocks[0]);
  EXPECT_EQ(pz->netBlocks[1], (RenderPlan::NetBlock{"net:z", 2 + 6, 2, 1}));
  const DevicePlan& z = pz->devices[2];
  EXPECT_EQ(z.delaySamples, 1440);
  EXPECT_EQ(pz->devices[0].delaySamples, 0);
  EXPECT_EQ(z.channels[0].bedSideW, pz->devices[0].channels[0].bedSideW);
  EXPECT_EQ(z.channels[0].bedSideWR, 0.f);
  EXPECT_EQ(z.channels[1].bedSideW, 0.f);
  EXPECT_GT(z.channels[1].bedSideWR, 0.f);
}

}  // namespace
