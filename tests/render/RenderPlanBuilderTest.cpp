#include "render/RenderPlanBuilder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

DeviceRenderState dev(const std::string& uid, std::vector<RoleSet> roles) {
  DeviceRenderState d;
  d.uid = uid;
  int i = 0;
  for (RoleSet r : roles) d.channels.push_back(ChannelRender{i++, r, 0.0});
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  return d;
}

// The plan's fields that do not hold carried state, for comparing two builds.
void expectSamePlan(const RenderPlan& a, const RenderPlan& b) {
  EXPECT_EQ(a.separation, b.separation);
  EXPECT_EQ(a.gainA, b.gainA);
  EXPECT_EQ(a.netBlocks, b.netBlocks);
  ASSERT_EQ(a.devices.size(), b.devices.size());
  for (size_t i = 0; i < a.devices.size(); ++i) {
    const DevicePlan& x = a.devices[i];
    const DevicePlan& y = b.devices[i];
    EXPECT_EQ(x.uid, y.uid);
    EXPECT_EQ(x.outputOffset, y.outputOffset);
    EXPECT_EQ(x.delaySamples, y.delaySamples);
    EXPECT_EQ(x.roomCoeffs, y.roomCoeffs);
    ASSERT_EQ(x.channels.size(), y.channels.size());
    for (size_t k = 0; k < x.channels.size(); ++k) {
      EXPECT_EQ(x.channels[k].index, y.channels[k].index);
      EXPECT_EQ(x.channels[k].mix, y.channels[k].mix);
      EXPECT_EQ(x.channels[k].gainTarget, y.channels[k].gainTarget);
    }
  }
}

}  // namespace

TEST(RenderPlanBuilder, PlacesDevicesWithOffsetsAndIsDeterministic) {
  RenderPlanArgs a;
  a.state.devices = {dev("b", {RoleSet{Role::R}}), dev("a", {RoleSet{Role::L}, RoleSet{Role::C}}),
                     dev("unplaced", {RoleSet{Role::L}}), dev("empty", {})};
  a.state.separation = 0.42;
  a.channelOffset = {{"a", 0}, {"b", 2}, {"empty", 3}};
  a.alignmentMs = {{"a", 30.0}};
  a.levelDB = {{"b", -6.0}};
  a.totalOutputChannels = 5;
  CarriedStates c1, c2;
  auto p1 = buildRenderPlan(a, c1);
  auto p2 = buildRenderPlan(a, c2);
  expectSamePlan(*p1, *p2);

  ASSERT_EQ(p1->devices.size(), 2u);  // no offset, or no channels: left out
  EXPECT_EQ(p1->devices[0].uid, "b");
  EXPECT_EQ(p1->devices[0].outputOffset, 4);
  EXPECT_EQ(p1->devices[1].outputOffset, 2);
  EXPECT_EQ(p1->devices[1].delaySamples, 1440);
  EXPECT_NEAR(p1->devices[0].channels[0].gainTarget, 0.501187, 1e-6);
  EXPECT_FLOAT_EQ(p1->separation, 0.42f);
  EXPECT_FLOAT_EQ(p1->gainA, float(std::exp(-1.0 / 240.0)));
  EXPECT_FLOAT_EQ(p1->roomWetStep, float(1.0 / 2400.0));
  EXPECT_EQ(p1->demoIdx, TapIndices(TapMap::legacy714));
  EXPECT_EQ(c1.size(), 2u);
}

TEST(RenderPlanBuilder, CarriesStatesByUIDAndChannelIndexAndDropsThoseWithoutChannels) {
  RenderPlanArgs a;
  a.state.devices = {dev("a", {RoleSet{Role::L}, RoleSet{Role::R}}), dev("b", {RoleSet{Role::C}})};
  a.channelOffset = {{"a", 0}, {"b", 2}};
  CarriedStates carried;
  auto p1 = buildRenderPlan(a, carried);
  auto ch1 = p1->devices[0].channels[1].state;

  // Device a loses its channel 0; channel 1 keeps its state. Device b sits out the plan but
  // keeps its output channels: its state is kept for its return.
  a.state.devices = {dev("a", {RoleSet{Role::L}, RoleSet{Role::R}})};
  a.state.devices[0].channels.erase(a.state.devices[0].channels.begin());
  auto p2 = buildRenderPlan(a, carried);
  ASSERT_EQ(p2->devices.size(), 1u);
  EXPECT_EQ(p2->devices[0].state, p1->devices[0].state);
  EXPECT_EQ(p2->devices[0].channels[0].state, ch1);
  ASSERT_EQ(carried.count("b"), 1u);
  EXPECT_EQ(carried.at("b"), p1->devices[1].state);

  // b returns: the same state. Then it loses its output channels: its state is dropped.
  a.state.devices.push_back(dev("b", {RoleSet{Role::C}}));
  auto p3 = buildRenderPlan(a, carried);
  EXPECT_EQ(p3->devices[1].state, p1->devices[1].state);
  a.state.devices.pop_back();
  a.channelOffset.erase("b");
  buildRenderPlan(a, carried);
  EXPECT_EQ(carried.count("b"), 0u);
  // The old plans still hold b's state alive until they are dropped.
  EXPECT_TRUE(p1->devices[1].state);
}

TEST(RenderPlanBuilder, NodeBlocksFollowDeviceOrderAndLaneLimits) {
  RenderPlanArgs a;
  a.state.devices = {dev("local", {RoleSet{Role::L}}),
                     dev("net:a", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C},
                                   RoleSet{Role::SUB}, RoleSet{Role::RL}, RoleSet{Role::RR}}),
                     dev("net:b", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}})};
  a.channelOffset = {{"local", 0}, {"net:a", 2}, {"net:b", 8}};
  a.netLanes = {{"net:b", 2}};
  CarriedStates carried;
  auto p = buildRenderPlan(a, carried);
  ASSERT_EQ(p->netBlocks.size(), 2u);
  EXPECT_EQ(p->netBlocks[0], (RenderPlan::NetBlock{"net:a", 4, 6, 0}));
  EXPECT_EQ(p->netBlocks[1], (RenderPlan::NetBlock{"net:b", 10, 2, 1}));
  EXPECT_EQ(p->devices[2].channels.size(), 2u);
  EXPECT_TRUE(p->netActive);
  EXPECT_TRUE(p->devices[1].keepAlive);
  EXPECT_FALSE(p->devices[0].keepAlive);
}

// The shared mixing law: each carrier of a role gets 1/N of it (N its carriers among the devices
// that play); a failed or inaudible device does not count, and a role with one carrier keeps its
// weights. The additive law leaves every weight whole.
TEST(RenderPlanBuilder, SharedLawGivesEachCarrierItsShareOfARole) {
  RenderPlanArgs a;
  a.state.devices = {dev("l", {RoleSet{Role::L}}), dev("m", {RoleSet{Role::L}, RoleSet{Role::R}}),
                     dev("r", {RoleSet{Role::R}}), dev("w", {RoleSet{Role::L}}), dev("q", {RoleSet{Role::L}})};
  for (auto& d : a.state.devices) d.audible = true;
  a.state.devices[4].audible = false;
  a.channelOffset = {{"l", 0}, {"m", 1}, {"r", 3}, {"w", 4}, {"q", 5}};
  a.totalOutputChannels = 8;
  a.failedOver = {"w"};
  struct Case {
    bool additive;
    float l, r, cf, dL, dLs;
  } cases[] = {{true, 1.f, 1.f, 1.f, 1.f, 0.70710678f}, {false, 0.5f, 0.5f, 0.5f, 0.5f, 0.35355339f}};
  for (const Case& c : cases) {
    a.additive = c.additive;
    CarriedStates carried;
    const auto p = buildRenderPlan(a, carried);
    ASSERT_EQ(p->devices.size(), 4u);  // w failed over
    const ChannelPlan& l = p->devices[0].channels[0];
    const ChannelPlan& mr = p->devices[1].channels[1];
    EXPECT_FLOAT_EQ(l.bedSideW, c.l);
    EXPECT_FLOAT_EQ(mr.bedSideWR, c.r);
    EXPECT_FLOAT_EQ(l.cfGain, c.cf);  // no centre: the phantom rides the L share
    EXPECT_FLOAT_EQ(l.dLW, c.dL);
    EXPECT_FLOAT_EQ(l.dLsW, c.dLs);   // the surround fold onto a front takes the front's share
    EXPECT_FLOAT_EQ(l.dLFEW, c.dL);
  }
}

// The pure-leg diffuse weights: 1 on the side of a rear or height lane under the additive law, 0
// under the shared law and on every front, centre and sub lane; the centre's stays 0.
TEST(RenderPlanBuilder, PureSideWeightsFollowTheLawOnRearAndHeightLanes) {
  struct Case {
    RoleSet roles;
    float left, right;  // under the additive law
  } cases[] = {
      {RoleSet{Role::RL}, 1, 0}, {RoleSet{Role::RR}, 0, 1},           {RoleSet{Role::TL}, 1, 0},
      {RoleSet{Role::TR}, 0, 1}, {RoleSet{Role::RL, Role::RR}, 1, 1}, {RoleSet{Role::L}, 0, 0},
      {RoleSet{Role::R}, 0, 0},  {RoleSet{Role::C}, 0, 0},            {RoleSet{Role::SUB}, 0, 0},
  };
  for (const bool additive : {true, false}) {
    for (const Case& c : cases) {
      RenderPlanArgs a;
      a.state.devices = {dev("x", {c.roles}), dev("y", {c.roles})};
      for (auto& d : a.state.devices) d.audible = true;
      a.channelOffset = {{"x", 0}, {"y", 1}};
      a.totalOutputChannels = 2;
      a.additive = additive;
      CarriedStates carried;
      const auto p = buildRenderPlan(a, carried);
      ASSERT_EQ(p->devices.size(), 2u);
      for (const DevicePlan& d : p->devices) {
        const ChannelPlan& ch = d.channels.at(0);
        EXPECT_EQ(ch.pureSideW, additive ? c.left : 0.f) << d.uid << " additive " << additive;
        EXPECT_EQ(ch.pureSideWR, additive ? c.right : 0.f) << d.uid << " additive " << additive;
        EXPECT_EQ(ch.pureCtrW, 0.f);
      }
    }
  }
}

// The phantom centre of an array without a centre speaker plays the extracted voice scaled by
// the separation, so the truth table's phantom row carries that share and is gone at
// separation 0; a real centre's voice row does not move with the separation.
TEST(RenderPlanBuilder, PhantomVoiceRowFollowsTheSeparation) {
  auto phantomShare = [](const RenderPlan& p, const std::string& uid) -> std::string {
    for (const PlayingRow& r : p.truthByUID.at(uid).stereo)
      if (r.code == "C") return r.detail + " " + r.share;
    return "none";
  };
  struct Case {
    double sep;
    const char* pair;    // L's centre row in a two-speaker array
    const char* centre;  // the centre speaker's row in a three-speaker array
  } cases[] = {{0.0, "none", "voice 1\u00d7"}, {0.5, "voice, phantom 0.5\u00d7", "voice 1\u00d7"},
               {1.0, "voice, phantom 1\u00d7", "voice 1\u00d7"}};
  for (const Case& c : cases) {
    RenderPlanArgs a;
    a.state.devices = {dev("L", {RoleSet{Role::L}}), dev("R", {RoleSet{Role::R}})};
    a.state.separation = c.sep;
    a.channelOffset = {{"L", 0}, {"R", 1}};
    a.totalOutputChannels = 2;
    CarriedStates pairStates;
    EXPECT_EQ(phantomShare(*buildRenderPlan(a, pairStates), "L"), c.pair) << c.sep;
    a.state.devices.push_back(dev("C", {RoleSet{Role::C}}));
    a.channelOffset["C"] = 2;
    a.totalOutputChannels = 3;
    CarriedStates trioStates;
    const auto trio = buildRenderPlan(a, trioStates);
    EXPECT_EQ(phantomShare(*trio, "L"), "none") << c.sep;
    EXPECT_EQ(phantomShare(*trio, "C"), c.centre) << c.sep;
  }
}
