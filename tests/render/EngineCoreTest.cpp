#include "render/EngineCore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

RenderPlanArgs oneDevice(const std::string& uid, double trimDB, double alignMs) {
  RenderPlanArgs a;
  DeviceRenderState d;
  d.uid = uid;
  d.channels = {ChannelRender{0, RoleSet{Role::L}, trimDB}};
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  a.state.devices = {d};
  a.channelOffset = {{uid, 0}};
  a.alignmentMs = {{uid, alignMs}};
  return a;
}

// Writes an impulse at frame `at` of the left channel (0 elsewhere).
void impulse(TestABL& in, int at) {
  in.zero();
  if (at >= 0) in.buffer(0).data[at * 2] = 1.f;
}

}  // namespace

TEST(EngineCore, RendersSilenceWithoutPlanOrFront) {
  EngineCore core;
  TestABL in({{2, 512}}), out({{4, 512}});
  for (auto& v : out.samples(0)) v = 1.f;
  core.render(in.view(), out.view(), 0, true);
  for (float v : out.samples(0)) ASSERT_EQ(v, 0.f);

  core.publish(buildRenderPlan(oneDevice("a", 0, 0), *std::make_unique<CarriedStates>()));
  for (auto& v : out.samples(0)) v = 1.f;
  core.render(in.view(), out.view(), 0, true);
  for (float v : out.samples(0)) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(core.demoState(), std::make_pair(false, false));
}

// A rebuilt plan takes over the device's carried state by uid: an impulse that entered the
// delay line before the swap comes out after it, at the same time it would have without the
// swap.
TEST(EngineCore, PlanSwapCarriesDelayLineByUID) {
  EngineCore core;
  core.installFront(std::make_shared<RenderFrontEnd>(48000));
  CarriedStates carried;
  // 10 ms alignment: 480 samples, plus the bus's 768-sample latency.
  core.publish(buildRenderPlan(oneDevice("dev", 0, 10), carried));
  TestABL in({{2, 512}}), out({{4, 512}});

  impulse(in, 100);
  core.render(in.view(), out.view(), 0, true);
  impulse(in, -1);
  // Rebuild with another trim (-6 dB) and the same carried map: same states by uid.
  auto before = core.currentPlan()->devices[0].channels[0].state;
  core.publish(buildRenderPlan(oneDevice("dev", -6, 10), carried));
  EXPECT_EQ(core.currentPlan()->devices[0].channels[0].state, before);

  // The impulse is due at sample 100 + 768 (bus) + 480 (alignment) + the limiter's look-ahead.
  std::vector<float> ch2;
  const int lastBlock = (1348 + PeakLimiter::kLookAhead) / 512 + 1;
  for (int b = 1; b <= lastBlock; ++b) {
    core.render(in.view(), out.view(), 0, true);
    for (int f = 0; f < 512; ++f) ch2.push_back(out.buffer(0).data[f * 4 + 2]);
  }
  int peakAt = -1;
  float peak = 0;
  for (size_t i = 0; i < ch2.size(); ++i) {
    if (std::fabs(ch2[i]) > peak) {
      peak = std::fabs(ch2[i]);
      peakAt = int(i) + 512;
    }
  }
  EXPECT_EQ(peakAt, 1348 + PeakLimiter::kLookAhead);
  // The gain glides from 0 dB toward -6 dB over 5 ms: by then it is well below unity.
  EXPECT_GT(peak, 0.45f);
  EXPECT_LT(peak, 0.9f);

  // A new carried map (engine restart) starts from fresh state: the delay line is empty.
  CarriedStates fresh;
  core.publish(buildRenderPlan(oneDevice("dev", 0, 10), fresh));
  EXPECT_NE(core.currentPlan()->devices[0].channels[0].state, before);
}

// Replaced plans are freed on the control side once no render can hold them; the render
// itself never frees one and allocates nothing.
TEST(EngineCore, RetiredPlansAreFreedOffTheRenderThread) {
  REQUIRE_ALLOCATION_PROBE();
  EngineCore core;
  core.installFront(std::make_shared<RenderFrontEnd>(48000));
  CarriedStates carried;
  core.publish(buildRenderPlan(oneDevice("a", 0, 0), carried));
  std::weak_ptr<const RenderPlan> first = core.currentPlan();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> renderAllocations{0};
  std::atomic<int> renders{0};
  std::thread io([&] {
    TestABL in({{2, 512}}), out({{4, 512}});
    while (!stop.load()) {
      const uint64_t before = AllocationProbe::threadCount();
      core.render(in.view(), out.view(), 1, true);
      renderAllocations += AllocationProbe::threadCount() - before;
      ++renders;
    }
  });
  for (int i = 0; i < 50; ++i) {
    core.publish(buildRenderPlan(oneDevice("a", -double(i % 7), 0), carried));
    core.drainRetired();
  }
  while (renders.load() < 20) std::this_thread::yield();
  stop = true;
  io.join();
  EXPECT_EQ(renderAllocations.load(), 0u);
  EXPECT_EQ(core.drainRetired(), 0u);
  EXPECT_TRUE(first.expired());
}

TEST(EngineCore, DemoReplacesInputUntilFinished) {
  EngineCore core;
  core.installFront(std::make_shared<RenderFrontEnd>(48000));
  CarriedStates carried;
  core.publish(buildRenderPlan(oneDevice("a", 0, 0), carried));
  std::vector<float> lanes(size_t(DemoSource::kFrames) * 6, 0.f);
  for (size_t f = 0; f < size_t(DemoSource::kFrames); ++f) lanes[f * 6] = 0.25f;
  core.installDemo(std::make_shared<DemoSource>(std::move(lanes)));
  EXPECT_EQ(core.demoState(), std::make_pair(true, false));

  TestABL in({{2, 8192}}), out({{4, 8192}});
  core.render(in.view(), out.view(), 0, true);
  EXPECT_FLOAT_EQ(out.buffer(0).data[8191 * 4 + 2], 0.25f);
  int calls = 1;
  while (!core.demoState().second && calls < 100) {
    core.render(in.view(), out.view(), 0, true);
    ++calls;
  }
  EXPECT_EQ(calls, (480000 + 8191) / 8192);
  EXPECT_EQ(core.demoState(), std::make_pair(true, true));
}

TEST(EngineCore, B31SwitchReachesTheInstalledBusAtItsNextHop) {
  EngineCore core;
  EXPECT_FALSE(core.b31OutsideLoopLive().has_value());
  core.setB31OutsideLoop(true);  // dropped: no front end
  auto front = std::make_shared<RenderFrontEnd>(48000);
  core.installFront(front);
  EXPECT_EQ(core.b31OutsideLoopLive(), false);
  core.setB31OutsideLoop(true);
  EXPECT_EQ(core.b31OutsideLoopLive(), false);
  std::vector<float> l(256, 0.f), r(256, 0.f);
  front->bus.process(l.data(), r.data(), 256, 1.f);
  EXPECT_EQ(core.b31OutsideLoopLive(), true);
  core.setB31OutsideLoop(false);
  EXPECT_EQ(core.b31OutsideLoopLive(), true);
  front->bus.process(l.data(), r.data(), 256, 1.f);
  EXPECT_EQ(core.b31OutsideLoopLive(), false);
}

TEST(EngineCore, ReportsBusLevelsAndFrontTruth) {
  EngineCore core;
  EXPECT_EQ(core.busLevels().voice, 0.0);
  EXPECT_TRUE(core.frontTruth().empty());
  core.installFront(std::make_shared<RenderFrontEnd>(48000));
  CarriedStates carried;
  core.publish(buildRenderPlan(oneDevice("a", 0, 0), carried));
  TestABL in({{2, 512}}), out({{4, 512}});
  for (uint32_t f = 0; f < 512; ++f) in.buffer(0).data[2 * f] = in.buffer(0).data[2 * f + 1] = 0.3f;
  for (int i = 0; i < 4; ++i) core.render(in.view(), out.view(), 0, true);
  EXPECT_GT(core.busLevels().voice, 0.1);
  const auto truth = core.frontTruth();
  EXPECT_EQ(truth.size(), 9u);
  EXPECT_EQ(truth.at("discMixTarget"), 0.0);
  EXPECT_EQ(truth.at("linkWorstRedDB"), 0.0);
}

// A state carried into a new stream (a new front end) starts clean: nothing of the old
// stream's delay line plays in the new one.
TEST(EngineCore, CarriedStateIsStaleInANewStream) {
  CarriedStates carried;
  auto plan = buildRenderPlan(oneDevice("dev", 0, 10), carried);
  // One 1024-frame cycle: the impulse leaves the bus inside it and sits in the alignment
  // delay line when the stream ends.
  {
    RenderFrontEnd first(48000);
    TestABL in({{2, 1024}}), out({{4, 1024}});
    impulse(in, 100);
    renderPlanBuffers(*plan, in.view(), out.view(), first, 0, true, false);
  }
  RenderFrontEnd second(48000);
  TestABL in({{2, 512}}), out({{4, 512}});
  float peak = 0;
  for (int b = 0; b < 6; ++b) {
    renderPlanBuffers(*plan, in.view(), out.view(), second, 0, true, false);
    for (float v : out.samples(0)) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_EQ(peak, 0.f);
}

// The graph's skips are counted and booked on the IO thread without an allocation; a reader gets
// those from a host time on, the oldest dropped once the book is full.
TEST(EngineCore, GraphSkipsAreBookedWithoutAllocating) {
  REQUIRE_ALLOCATION_PROBE();
  EngineCore core;
  const uint64_t before = AllocationProbe::threadCount();
  for (uint64_t i = 1; i <= GraphSkipBook::kCapacity + 4; ++i) core.countFramesSkippedByGraph(512, i * 1000);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_EQ(core.framesSkippedByGraph(), (GraphSkipBook::kCapacity + 4) * 512);
  const auto skips = core.graphSkipsSince(0);
  ASSERT_EQ(skips.size(), GraphSkipBook::kCapacity);
  EXPECT_EQ(skips.front().hostNs, 5'000u);
  EXPECT_EQ(skips.back().hostNs, (GraphSkipBook::kCapacity + 4) * 1000);
  EXPECT_EQ(core.graphSkipsSince((GraphSkipBook::kCapacity + 3) * 1000).size(), 2u);
}
