/*
 * Checks the helpers that copy a render plan and cut it down to one leg, by exact comparison with
 * a plan filled in by hand. fullChannel gives each weight a value that tells its position,
 * handPlan puts three such channels on one device, and the tests pass that plan or a channel of it
 * through layoutCopy, layoutWeights, layoutChannel and layoutIsolated. A weight that is dropped,
 * swapped or wrongly cleared therefore shows up at a known position. The last test runs the
 * isolation on a plan from the real builder instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "evaluation/layout/LayoutPlanCopy.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

// A channel whose 18 weights are 1 ... 18, with hand-over weights and a layout row.
ChannelPlan fullChannel(RoleMix mix, int index, bool ctr, bool cfS0) {
  ChannelPlan c;
  c.index = index;
  c.mix = mix;
  std::vector<float> w;
  for (int i = 0; i < 18; ++i) w.push_back(float(i + 1));
  // Position i gets the value i + 1, so two swapped weights can be told apart. The hand-over
  // weights are not among the 18 that layoutWeights returns, which is why they are set field by
  // field.
  c = layoutChannel(c, mix, w);
  c.handSideW = 0.25f;
  c.handSideWR = 0.5f;
  c.handCtrW = 0.75f;
  c.state = std::make_shared<ChannelDSPState>(16);
  LayoutChannel row;
  row.wM2 = 0.1f;
  row.wM1 = 0.2f;
  row.wZ = 0.3f;
  row.wP1 = 0.4f;
  row.wP2 = 0.5f;
  // engL and addR are on so that the isolation test can see them cleared, and latR so that it can
  // see a flag survive.
  row.latR = row.engL = row.addR = true;
  row.ctr = ctr;
  row.cfS0 = cfS0;
  row.pairG = -0.4f;
  c.lf = row;
  return c;
}

// The channel indexes 3, 5 and 6 differ from the positions 0, 1 and 2, so a test can tell which of
// the two a helper passes on. The third channel has the same mix as the first and differs in its
// index and in the ctr and cfS0 flags of its row.
RenderPlan handPlan() {
  RenderPlan p = RenderPlan::make(48000, TapMap::legacy714);
  p.totalOutputChannels = 6;
  DevicePlan d;
  d.uid = "dev";
  d.outputOffset = 2;
  d.ambGain = 0.3f;
  d.exGain = 0.6f;
  d.state = std::make_shared<DeviceEngineState>();
  RoleMix left, centre;
  left.l = true;
  centre.c = true;
  d.channels = {fullChannel(left, 3, false, false), fullChannel(centre, 5, false, false),
                fullChannel(left, 6, true, true)};
  p.devices.push_back(d);
  p.separation = 0.75f;
  p.layoutEngaged = true;
  p.layoutGen = 4;
  return p;
}

}  // namespace

TEST(LayoutPlanCopy, CopyVisitsPositionsAndRederivesFields) {
  RenderPlan src = handPlan();
  // These three fields start with values that a plain member-wise copy would carry over, so the
  // checks below pass only if layoutCopy computes them again.
  src.gainA = 0.5f;  // not the derived value
  src.roomWetStep = 7.f;
  src.demoIdx = TapIndices(TapMap{});
  std::vector<std::pair<int, int>> seen;
  std::vector<int> indexes;
  // The callback gets the device position, the channel position and the source channel, and what
  // it returns becomes the channel of the copy. Returning ch unchanged makes this an identity
  // copy.
  const RenderPlan copy = layoutCopy(src, [&](int d, int c, const ChannelPlan& ch) {
    seen.emplace_back(d, c);
    indexes.push_back(ch.index);
    return ch;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));
  EXPECT_EQ(indexes, (std::vector<int>{3, 5, 6}));
  // At 48000 this is exp(-1/240), about 0.9958, and the wet step below is 1/2400, far from the 0.5
  // and 7 planted above.
  EXPECT_EQ(copy.gainA, float(std::exp(-1.0 / (0.005 * 48000))));
  EXPECT_EQ(copy.roomWetStep, float(1.0 / (0.05 * 48000)));
  EXPECT_EQ(copy.demoIdx, TapIndices(TapMap::legacy714));
  EXPECT_EQ(copy.tapIdx, TapIndices(src.tapMap));
  // Everything else is the source's; the carried state objects are shared.
  EXPECT_EQ(copy.separation, src.separation);
  EXPECT_EQ(copy.layoutEngaged, true);
  EXPECT_EQ(copy.layoutGen, 4u);
  EXPECT_EQ(copy.totalOutputChannels, 6);
  ASSERT_EQ(copy.devices.size(), 1u);
  // Shared pointers compare by address, so this demands the same state object and not an equal
  // one.
  EXPECT_EQ(copy.devices[0].state, src.devices[0].state);
  EXPECT_EQ(copy.devices[0].ambGain, 0.3f);
  EXPECT_EQ(copy.devices[0].exGain, 0.6f);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(copy.devices[0].channels[c].state, src.devices[0].channels[c].state);
    EXPECT_EQ(layoutWeights(copy.devices[0].channels[c]), layoutWeights(src.devices[0].channels[c]));
    EXPECT_EQ(copy.devices[0].channels[c].lf, src.devices[0].channels[c].lf);
  }

  // A null callback leaves channels or gains as they are, and an empty optional keeps the
  // separation. The last argument replaces layoutEngaged alone.
  const RenderPlan flipped = layoutCopy(src, nullptr, nullptr, nullptr, std::nullopt, false);
  EXPECT_FALSE(flipped.layoutEngaged);
  EXPECT_EQ(flipped.separation, 0.75f);
  const RenderPlan moved = layoutCopy(src, nullptr, nullptr, nullptr, 0.25f);
  EXPECT_EQ(moved.separation, 0.25f);
  EXPECT_TRUE(moved.layoutEngaged);
  // The second callback sets ambGain and the third exGain, each from the device it is handed.
  // Doubling a float is exact, so 0.6f * 2 can be compared with 1.2f without a tolerance.
  const RenderPlan gains = layoutCopy(src, nullptr, [](const DevicePlan&) { return 2.f; },
                                      [](const DevicePlan& d) { return d.exGain * 2; });
  EXPECT_EQ(gains.devices[0].ambGain, 2.f);
  EXPECT_EQ(gains.devices[0].exGain, 1.2f);
}

TEST(LayoutPlanCopy, WeightsAndChannelRoundTrip) {
  RoleMix left;
  left.l = true;
  const ChannelPlan c = fullChannel(left, 3, false, false);
  const auto w = layoutWeights(c);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(w[size_t(i)], float(i + 1));
  EXPECT_EQ(c.pureSideWR, 5.f);  // "pureR" before "bedC"
  EXPECT_EQ(c.bedCtrW, 6.f);
  RoleMix other;
  other.sub = true;
  // The list is longer than the 18 weights, so this also covers surplus entries.
  std::vector<float> zeros(20, 0.f);
  const ChannelPlan z = layoutChannel(c, other, zeros, 9);
  EXPECT_EQ(z.index, 9);
  EXPECT_EQ(z.mix, other);
  // A new mix, new weights and a new index leave the state object and the layout row of the
  // channel in place.
  EXPECT_EQ(z.state, c.state);
  EXPECT_EQ(z.lf, c.lf);
  for (float x : layoutWeights(z)) EXPECT_EQ(x, 0.f);
  // Without an index argument the channel keeps its own.
  EXPECT_EQ(layoutChannel(c, left, w).index, 3);
}

// Which weights each leg keeps, on a left channel, a centre channel, and a left channel whose
// row has ctr and cfS0.
TEST(LayoutPlanCopy, IsolationKeepsOneLeg) {
  const RenderPlan src = handPlan();
  // One row of expectations per leg. hand, amb and ex say whether the hand-over weights, ambGain
  // and exGain survive; the z flags differ by channel because wZ depends on the mix and the row.
  // Channel 1 keeps it for the centre leg, channel 2 for the centre and phantom legs, channel 0
  // for none.
  struct Case {
    LayoutLeg leg;
    std::vector<int> kept;  // weight positions besides 0 and 17
    bool hand, amb, ex;
    // wZ kept on channels 0, 1, 2; side weights kept
    bool z0, z1, z2, sides;
  };
  const std::vector<Case> cases = {
      {LayoutLeg::bed, {2, 3, 5}, false, false, false, false, false, false, false},
      {LayoutLeg::side, {4, 6}, false, false, false, false, false, false, true},
      {LayoutLeg::centre, {7}, false, false, false, false, true, true, false},
      {LayoutLeg::phantom, {1}, false, false, false, false, false, true, false},
      {LayoutLeg::bass, {8}, true, false, true, false, false, false, false},
      {LayoutLeg::velvet, {}, false, true, false, false, false, false, false},
  };
  // At separation 1 the bed weights play the extracted side residuals and centre.
  RenderPlan full = layoutCopy(src, nullptr, nullptr, nullptr, 1.f);
  // Positions 2, 3 and 5 hold the values 3, 4 and 6. At the source's separation of 0.75 the bed
  // leg keeps them, as the cases list; at 1 the first two move to the side leg and the third to
  // the centre leg, which leaves the bed leg with zeros here.
  for (LayoutLeg leg : {LayoutLeg::bed, LayoutLeg::side, LayoutLeg::centre}) {
    const RenderPlan isolated = layoutIsolated(full, leg);
    const ChannelPlan& got = isolated.devices[0].channels[0];
    EXPECT_EQ(got.bedSideW, leg == LayoutLeg::side ? 3.f : 0.f) << toRaw(leg);
    EXPECT_EQ(got.bedSideWR, leg == LayoutLeg::side ? 4.f : 0.f) << toRaw(leg);
    EXPECT_EQ(got.bedCtrW, leg == LayoutLeg::centre ? 6.f : 0.f) << toRaw(leg);
    EXPECT_EQ(got.pureSideW, leg == LayoutLeg::side ? 7.f : 0.f) << toRaw(leg);
  }
  for (const Case& c : cases) {
    const RenderPlan iso = layoutIsolated(src, c.leg);
    const DevicePlan& d = iso.devices[0];
    EXPECT_EQ(d.ambGain, c.amb ? 0.3f : 0.f) << toRaw(c.leg);
    EXPECT_EQ(d.exGain, c.ex ? 0.6f : 0.f) << toRaw(c.leg);
    EXPECT_EQ(iso.separation, src.separation);
    EXPECT_EQ(iso.layoutEngaged, src.layoutEngaged);
    const bool z[3] = {c.z0, c.z1, c.z2};
    for (size_t ch = 0; ch < 3; ++ch) {
      const ChannelPlan& got = d.channels[ch];
      const ChannelPlan& was = src.devices[0].channels[ch];
      EXPECT_EQ(got.index, was.index);
      EXPECT_EQ(got.mix, was.mix);
      EXPECT_EQ(got.state, was.state);
      const auto w = layoutWeights(got);
      for (int i = 0; i < 18; ++i) {
        // Positions 0 and 17 stay in every leg, so their values 1 and 18 are expected throughout.
        const bool kept = i == 0 || i == 17 ||
                          std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
        EXPECT_EQ(w[size_t(i)], kept ? float(i + 1) : 0.f) << toRaw(c.leg) << " weight " << i;
      }
      EXPECT_EQ(got.handSideW, c.hand ? 0.25f : 0.f);
      EXPECT_EQ(got.handCtrW, c.hand ? 0.75f : 0.f);
      ASSERT_TRUE(got.lf);
      // The expected row starts as the source row and loses just what the leg drops. Comparing
      // whole rows thus also proves that latR, ctr, cfS0 and pairG come through untouched.
      LayoutChannel want = *was.lf;
      if (!z[ch]) want.wZ = 0;
      if (!c.sides) want.wM2 = want.wM1 = want.wP1 = want.wP2 = 0;
      if (!c.sides) want.engL = want.engR = want.addL = want.addR = false;  // the diffuse goes with the sides
      EXPECT_EQ(*got.lf, want) << toRaw(c.leg) << " channel " << ch;
    }
  }
}

// Isolation must not invent an empty row where a channel has none, since a present row is itself a
// difference in the plan.
TEST(LayoutPlanCopy, ChannelsWithoutRowsStayWithout) {
  CarriedStates carried;
  RenderPlanArgs a;
  DeviceRenderState d;
  d.uid = "a";
  d.channels = {ChannelRender{0, RoleSet{Role::L}, 0}, ChannelRender{1, RoleSet{Role::R}, 0}};
  a.state.devices = {d};
  a.channelOffset = {{"a", 0}};
  auto plan = buildRenderPlan(a, carried);
  for (LayoutLeg leg : allLayoutLegs) {
    const RenderPlan iso = layoutIsolated(*plan, leg);
    for (const ChannelPlan& c : iso.devices[0].channels) EXPECT_FALSE(c.lf) << toRaw(leg);
  }
}
