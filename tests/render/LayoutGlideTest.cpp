#include <gtest/gtest.h>

#include "LayoutFixtures.hpp"
#include "render/EngineCore.hpp"
#include "render/LayoutEngageRamp.hpp"
#include "render/RenderPlanBuilder.hpp"

using namespace layout_fixtures;

namespace {

RenderPlanArgs argsOf(const std::vector<Dev>& devs, bool layoutOn) {
  RenderPlanArgs a;
  a.state = stateOf(devs);
  int off = 0;
  for (const Dev& d : devs) {
    a.channelOffset[d.uid] = off;
    off += int(d.chans.size());
  }
  a.totalOutputChannels = a.tapOutputChannels + off;
  a.layoutRender = layoutOn;
  return a;
}

struct Rig {
  EngineCore core;
  CarriedStates carried;
  LayoutMemory memory;
  LayoutRampMemory ramp;
  TestABL in{{{2, 512}}};
  TestABL out{{{7, 512}}};

  Rig() { core.installFront(std::make_shared<RenderFrontEnd>(48000)); }
  std::shared_ptr<const RenderPlan> build(const std::vector<Dev>& devs, bool layoutOn) {
    RenderPlanArgs a = argsOf(devs, layoutOn);
    const LayoutGlideReport k = core.layoutGlide();
    a.layoutRampKernel = LayoutKernelReport{k.planGen, k.e};
    auto plan = buildRenderPlan(a, carried, &memory, &ramp);
    core.publish(plan);
    return plan;
  }
  void render(int calls = 1) {
    for (int i = 0; i < calls; ++i) core.render(in.view(), out.view(), 0, false);
  }
  RenderFrontEnd& front() { return *core.currentFront(); }
};

// From a cold front end the bus's sector fade climbs 135 hops to 1 and the lanes then need 32
// whole hops at 1: hop 166 falls in call 82 (two hops per 512-frame call), where the glide
// starts. It reaches e = 1 N = 67.5 calls later, so call 150 is the first fully engaged one.
constexpr int kGlideCall = 82;
constexpr int kEngagedCalls = kGlideCall + 69;

bool anyRow(const RenderPlan& p) {
  for (const auto& d : p.devices) {
    for (const auto& c : d.channels) {
      if (c.lf) return true;
    }
  }
  return false;
}

}  // namespace

TEST(layout_glide, RampLengthIs135HopsOf256) {
  EXPECT_EQ(LayoutRamp::fadeHops(), 135);
  EXPECT_EQ(LayoutRamp::rampN(), 34560);
  RenderFrontEnd front(48000);
  EXPECT_EQ(front.layoutRampN, 34560);
  EXPECT_EQ(front.layoutStep5, 0);
  EXPECT_EQ(front.layoutFloorRho, 0.10471285f);
  EXPECT_FALSE(front.harnessRampFreeze);
}

TEST(layout_glide, RampWordPacksAndDecodes) {
  struct Case {
    LayoutEngageRamp r;
    uint64_t word;
  };
  const uint64_t max = (uint64_t(1) << 61) - 1;
  for (const Case& c : {Case{{false, false, false, 0}, 0},
                        Case{{true, false, true, 0}, 0xA000000000000000ull},
                        Case{{true, true, false, 77}, 0xC00000000000004Dull},
                        Case{{true, true, true, max}, 0xFFFFFFFFFFFFFFFFull}}) {
    EXPECT_EQ(c.r.word(), c.word);
    EXPECT_EQ(LayoutEngageRamp::decode(c.word), c.r);
  }
  // A word without the record bit decodes as no record, whatever else it holds.
  EXPECT_EQ(LayoutEngageRamp::decode(0x6000000000000005ull), LayoutEngageRamp{});
}

// The engage waits at 0 for the bus's sector lanes, then rises linearly over 34560 samples;
// a flip mid-glide reverses from where it is; EngineCore::layoutGlide decodes the record.
TEST(layout_glide, EngageWaitsForTheBusThenGlidesAndAFlipReverses) {
  Rig rig;
  EngineCore bare;
  EXPECT_EQ(bare.layoutKernelState(), std::nullopt);
  auto plan = rig.build(r5(), true);
  ASSERT_TRUE(plan->layoutEngaged);
  EXPECT_TRUE(rig.front().bus.sectorFlag.load());
  int firstMoving = -1;
  uint64_t movingBlock = 0;
  for (int call = 0; call < 120 && firstMoving < 0; ++call) {
    const uint64_t block = uint64_t(rig.front().blockCounter);
    rig.render();
    if (rig.front().layoutRampPos > 0) {
      firstMoving = call;
      movingBlock = block;
    }
    else EXPECT_EQ(rig.core.layoutGlide().e, 0.f);
  }
  // Held at 0 until the call whose hops complete the lanes; that call's first sample is still
  // 0 and the glide steps 1/N from the next one.
  ASSERT_EQ(firstMoving, kGlideCall);
  EXPECT_EQ(rig.front().bus.secReadyHops(), 32);
  EXPECT_EQ(rig.front().layoutRampE[0], 0.f);
  EXPECT_EQ(rig.front().layoutRampE[1], 1.f / 34560.f);
  EXPECT_EQ(rig.front().layoutRampPos, 511);
  LayoutGlideReport g = rig.core.layoutGlide();
  EXPECT_TRUE(g.started);
  EXPECT_FALSE(g.fromEngaged);
  EXPECT_TRUE(g.toEngaged);
  EXPECT_EQ(g.startBlock, movingBlock);
  EXPECT_EQ(rig.front().layoutBlockState, 2);
  EXPECT_EQ(rig.core.layoutKernelState(), LayoutKernelState::glideIn);

  // Linear: ten more calls add 5120 steps.
  const int pos = rig.front().layoutRampPos;
  rig.render(10);
  EXPECT_EQ(rig.front().layoutRampPos, pos + 5120);
  EXPECT_FLOAT_EQ(rig.core.layoutGlide().e, float(pos + 5120) / 34560.f);

  // Switch off mid-glide: the glide reverses from where it is.
  const uint64_t flipBlock = uint64_t(rig.front().blockCounter);
  rig.build(r5(), false);
  rig.render();
  EXPECT_EQ(rig.front().layoutRampPos, pos + 5120 - 512);
  EXPECT_EQ(rig.front().layoutRampE[0], float(pos + 5120 - 1) * (1.f / 34560.f));  // turns at once
  g = rig.core.layoutGlide();
  EXPECT_TRUE(g.fromEngaged);
  EXPECT_FALSE(g.toEngaged);
  EXPECT_EQ(g.startBlock, flipBlock);
  EXPECT_TRUE(rig.front().bus.sectorFlag.load());  // live through the glide out
  EXPECT_EQ(rig.core.layoutKernelState(), LayoutKernelState::glideOut);
  rig.render(80);
  EXPECT_EQ(rig.front().layoutRampPos, 0);
  EXPECT_EQ(rig.core.layoutGlide().e, 0.f);
  EXPECT_FALSE(rig.front().bus.sectorFlag.load());
}

TEST(layout_glide, FullyEngagedCallsReportBlockState1AndFreezeHoldsTheWeight) {
  Rig rig;
  rig.build(r5(), true);
  rig.render(kEngagedCalls);
  EXPECT_EQ(rig.front().layoutRampPos, 34560);
  EXPECT_EQ(rig.core.layoutGlide().e, 1.f);
  EXPECT_EQ(rig.front().layoutBlockState, 1);
  EXPECT_EQ(rig.core.layoutKernelState(), LayoutKernelState::engaged);
  // Lanes that rendered on the layout path say so until cleared.
  auto& state = *rig.core.currentPlan()->devices[0].channels[0].state;
  EXPECT_TRUE(state.lfDirty);
  state.lfClear();
  EXPECT_FALSE(state.lfDirty);
  EXPECT_EQ(state.lfW0, -1.f);
  rig.front().harnessRampFreeze = 0.25f;
  rig.render();
  EXPECT_EQ(rig.front().layoutRampE[0], 0.25f);
  EXPECT_EQ(rig.front().layoutRampE[511], 0.25f);
  // A disengage from rest plays 1 on its first sample, then falls 1/N per sample.
  rig.front().harnessRampFreeze.reset();
  rig.build(r5(), false);
  rig.render();
  EXPECT_EQ(rig.front().layoutRampE[0], 1.f);
  EXPECT_EQ(rig.front().layoutRampE[1], float(34559) * (1.f / 34560.f));
  EXPECT_EQ(rig.front().layoutRampPos, 34560 - 511);
}

// An engaged render switched off live and rebuilt without other change: generations 1, 2, 3;
// the switch-off plan keeps the fade-out rows, the rebuild carries none; the kernel reports
// the generation of the plan it rendered.
TEST(layout_glide, GenerationsAcrossALiveSwitchOffAndRebuild) {
  Rig rig;
  auto p1 = rig.build(r5(), true);
  EXPECT_EQ(p1->layoutGen, 1u);
  EXPECT_TRUE(anyRow(*p1));
  rig.render(3);
  EXPECT_EQ(rig.core.layoutGlide().planGen, 1u);

  auto p2 = rig.build(r5(), false);
  EXPECT_EQ(p2->layoutGen, 2u);
  EXPECT_FALSE(p2->layoutEngaged);
  EXPECT_FALSE(p2->layoutStatus);
  EXPECT_TRUE(anyRow(*p2));
  rig.render();
  EXPECT_EQ(rig.core.layoutGlide().planGen, 2u);

  // Offline (the kernel report 0, 0): the rebuild drops the rows.
  RenderPlanArgs a = argsOf(r5(), false);
  auto p3 = buildRenderPlan(a, rig.carried, &rig.memory, &rig.ramp);
  EXPECT_EQ(p3->layoutGen, 3u);
  EXPECT_FALSE(anyRow(*p3));
  rig.core.publish(p3);
  rig.render();
  EXPECT_EQ(rig.core.layoutGlide().planGen, 3u);
}

TEST(layout_glide, EngagedPlanCarriesStatusAndLaneRows) {
  CarriedStates carried;
  RenderPlanArgs a = argsOf(r5(), true);
  auto p = buildRenderPlan(a, carried);
  ASSERT_TRUE(p->layoutStatus);
  EXPECT_TRUE(p->layoutStatus->engaged);
  EXPECT_TRUE(p->layoutEngaged);
  const ChannelPlan& c = p->devices[2].channels[0];
  ASSERT_TRUE(c.lf);
  EXPECT_EQ(c.lf->wZ, 1.f);
  EXPECT_TRUE(c.lf->ctr);
  EXPECT_TRUE(c.lf->cfS0);
  // Every channel state carries its decorrelation filter.
  EXPECT_GT(c.state->difCount, 0);
  EXPECT_EQ(c.state->difD.size(), size_t(c.state->difCount));
  // Equal arguments build equal layout fields.
  CarriedStates other;
  auto q = buildRenderPlan(a, other);
  EXPECT_EQ(q->layoutStatus, p->layoutStatus);
  for (size_t d = 0; d < p->devices.size(); ++d) {
    EXPECT_EQ(q->devices[d].channels[0].lf, p->devices[d].channels[0].lf);
  }
}

// Joins that add a lane outside every direction's bracket, or a centre device, leave the
// existing lanes' weights and routing as they were (the centre share apart: a joining C
// device retires the inner pair's phantom). Pair gains follow the new neighbours.
TEST(layout_glide, JoinsLeaveExistingRowsAlone) {
  auto rowsOf = [](const std::vector<Dev>& devs) {
    CarriedStates carried;
    auto p = buildRenderPlan(argsOf(devs, true), carried);
    std::map<std::string, LayoutChannel> rows;
    for (const auto& d : p->devices) {
      if (!d.channels[0].lf) continue;
      rows[d.uid] = *d.channels[0].lf;
      rows[d.uid].pairG = 0;
    }
    return rows;
  };
  const auto five = rowsOf(r5());
  std::vector<Dev> j3 = r5();
  j3.push_back({"L3", {{Role::L}}, -45});
  std::vector<Dev> j5 = r5();
  j5.push_back({"X", {RoleSet{}}, 8});
  for (const auto& joined : {rowsOf(j3), rowsOf(j5)}) {
    for (const auto& [uid, row] : five) EXPECT_EQ(joined.at(uid), row) << uid;
  }
  const auto four = rowsOf(r4());
  std::vector<Dev> j1 = r4();
  j1.push_back({"C", {{Role::C}}, 0});
  const auto joined = rowsOf(j1);
  for (const auto& [uid, row] : four) {
    LayoutChannel expect = row;
    expect.wZ = 0;
    expect.cfS0 = false;
    EXPECT_EQ(joined.at(uid), expect) << uid;
  }
}

// A join on an engaged render: the existing lanes' rows glide to their new weights with the
// plan's 5 ms one-pole and snap to them; the joining lane ramps in with lfE from 0.
TEST(layout_glide, RowsGlideAndAJoiningLaneRampsInInsideAnEngagedRender) {
  Rig rig;
  rig.build(r4(), true);
  rig.render(kEngagedCalls);
  ASSERT_EQ(rig.core.layoutGlide().e, 1.f);
  std::vector<Dev> j1 = r4();
  j1.push_back({"C", {{Role::C}}, 0});
  auto plan = rig.build(j1, true);
  ASSERT_TRUE(plan->layoutEngaged);
  ChannelDSPState& inner = *plan->devices[1].channels[0].state;  // L2
  ChannelDSPState& centre = *plan->devices[4].channels[0].state;
  EXPECT_EQ(inner.lfW2, 0.5f);
  rig.render();
  EXPECT_GT(inner.lfW2, 0.f);
  EXPECT_LT(inner.lfW2, 0.5f);
  EXPECT_GT(centre.lfE, 0.5f);
  EXPECT_LT(centre.lfE, 1.f);
  rig.render(6);
  EXPECT_EQ(inner.lfW2, 0.f);
  EXPECT_EQ(centre.lfE, 1.f);
  EXPECT_EQ(centre.lfW2, 1.f);
}
