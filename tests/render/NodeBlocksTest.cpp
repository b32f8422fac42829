// Node blocks in renders: the keep-alive on lane 0, nothing on the other lanes of a silent
// node, no pilot on a node, and no allocation while staging.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/AllocationProbeGuard.hpp"
#include "platform/AllocationProbe.hpp"
#include "render/KeepAlive.hpp"
#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

class CopySink : public NetStageSink {
 public:
  bool asleep() const override { return false; }
  void stage(const float* interleaved, int frames, uint64_t) override {
    const int n = std::min(frames * lanes, int(buf.size()));
    std::copy(interleaved, interleaved + n, buf.begin());
    staged += frames;
  }
  int lanes = 2;
  std::vector<float> buf = std::vector<float>(8192 * 2);
  int64_t staged = 0;
};

RenderPlanArgs nodeArgs() {
  RenderPlanArgs a;
  DeviceRenderState d;
  d.uid = "net:k";
  d.channels = {ChannelRender{0, RoleSet{Role::L}, 0.0}, ChannelRender{1, RoleSet{Role::R}, 0.0}};
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  a.state.devices = {d};
  a.state.syncTracking = true;
  a.channelOffset = {{"net:k", 2}};
  a.pilotCarriers = {{"net:k", 18500}};  // a node never plays the pilot, carrier or not
  return a;
}

// Lane k of a node's stage over `blocks` silent cycles of `frames` frames.
std::vector<float> silentLane(int lane, int blocks, int frames) {
  CarriedStates carried;
  auto plan = buildRenderPlan(nodeArgs(), carried);
  EXPECT_TRUE(plan->devices[0].keepAlive);
  EXPECT_TRUE(plan->devices[0].pilot.empty());
  RenderFrontEnd front(48000);
  TestABL in({{2, uint32_t(frames)}}), out({{4, uint32_t(frames)}});
  std::vector<float> x;
  for (int b = 0; b < blocks; ++b) {
    renderPlanBuffers(*plan, in.view(), out.view(), front, uint64_t(b + 1) * 1000, true, false);
    for (int f = 0; f < frames; ++f) x.push_back(front.netStages[0][size_t(f) * 2 + size_t(lane)]);
  }
  return x;
}

TEST(NodeBlocks, SilentNodeCarriesOnlyTheKeepAliveOnLaneZero) {
  const auto lane0 = silentLane(0, 20, 512);
  const auto lane1 = silentLane(1, 20, 512);
  float peak0 = 0, peak1 = 0;
  for (float v : lane0) peak0 = std::max(peak0, std::fabs(v));
  for (float v : lane1) peak1 = std::max(peak1, std::fabs(v));
  EXPECT_GT(peak0, 1e-5f);
  EXPECT_LT(peak0, 1e-4f);
  EXPECT_EQ(peak1, 0.f);
  // Continuous whatever the cycle length.
  const auto cut = silentLane(0, 40, 256);
  ASSERT_EQ(cut.size(), lane0.size());
  for (size_t i = 0; i < cut.size(); ++i) ASSERT_FLOAT_EQ(cut[i], lane0[i]) << i;
}

TEST(NodeBlocks, KeepAliveIsAFaintSineAddedToLaneZeroOnly) {
  std::vector<float> stage(3 * 4800, 0.25f);
  KeepAlive::add(stage.data(), 3, 4800, 0, 48000);
  float peak = 0;
  for (int f = 0; f < 4800; ++f) {
    peak = std::max(peak, std::fabs(stage[size_t(f) * 3] - 0.25f));
    ASSERT_EQ(stage[size_t(f) * 3 + 1], 0.25f);
    ASSERT_EQ(stage[size_t(f) * 3 + 2], 0.25f);
  }
  EXPECT_NEAR(peak, KeepAlive::kLevel, 1e-6);
}

TEST(NodeBlocks, StagingWithKeepAliveDoesNotAllocate) {
  REQUIRE_ALLOCATION_PROBE();
  CarriedStates carried;
  auto plan = buildRenderPlan(nodeArgs(), carried);
  RenderFrontEnd front(48000);
  auto sink = std::make_shared<CopySink>();
  front.netSenders[0] = sink;
  TestABL in({{2, 512}}), out({{4, 512}});
  renderPlanBuffers(*plan, in.view(), out.view(), front, 1000, true, false);
  const uint64_t before = AllocationProbe::threadCount();
  for (int b = 0; b < 8; ++b) renderPlanBuffers(*plan, in.view(), out.view(), front, 2000 + b, true, false);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_EQ(sink->staged, 9 * 512);
  EXPECT_NE(sink->buf[0], 0.f);  // the staged lanes carry the keep-alive
}

}  // namespace

namespace {

// A node's block is as wide as its stream: a two-channel zone on a six-lane stream stages six
// lanes per frame, the four it does not use silent.
TEST(NodeBlocks, BlockIsAsWideAsTheNodeStream) {
  RenderPlanArgs a = nodeArgs();
  a.netLanes = {{"net:k", 6}};
  CarriedStates carried;
  auto plan = buildRenderPlan(a, carried);
  ASSERT_EQ(plan->netBlocks.size(), 1u);
  EXPECT_EQ(plan->netBlocks[0], (RenderPlan::NetBlock{"net:k", 4, 6, 0}));
  RenderFrontEnd front(48000);
  TestABL in({{2, 512}}), out({{4, 512}});
  for (uint32_t f = 0; f < 512; ++f) {
    in.buffer(0).data[f * 2] = 0.25f;
    in.buffer(0).data[f * 2 + 1] = -0.25f;
  }
  for (int b = 0; b < 4; ++b) renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
  const std::vector<float>& stage = front.netStages[0];
  EXPECT_NEAR(stage[511 * 6 + 0], 0.25f, 1e-3f);
  EXPECT_NEAR(stage[511 * 6 + 1], -0.25f, 1e-3f);
  for (int k = 2; k < 6; ++k) EXPECT_EQ(stage[511 * 6 + size_t(k)], 0.f) << k;
}

}  // namespace
