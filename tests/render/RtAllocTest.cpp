// The render thread allocates and frees nothing: 10 s of an 8-device plan with every switch
// on, across plan swaps and a front-end reinstall, counted with LayoutMallocProbe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "LayoutFixtures.hpp"
#include "render/EngineCore.hpp"
#include "render/LayoutMallocProbe.hpp"
#include "render/RenderPlanBuilder.hpp"

using namespace layout_fixtures;

namespace {

// A node sender stand-in: copies what it is handed into storage made up front.
class CopySink : public NetStageSink {
 public:
  CopySink() : store_(size_t(RenderFrontEnd::kMaxCycle) * RenderFrontEnd::kMaxNetLanes) {}
  bool asleep() const override { return false; }
  void stage(const float* interleaved, int frames, uint64_t) override {
    std::copy(interleaved, interleaved + std::min<size_t>(size_t(frames) * 2, store_.size()),
              store_.begin());
    staged.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int> staged{0};

 private:
  std::vector<float> store_;
};

std::shared_ptr<RenderFrontEnd> frontWithSinks(std::vector<std::shared_ptr<CopySink>>& sinks) {
  auto front = std::make_shared<RenderFrontEnd>(48000);
  front->levelerEnabled = true;
  front->layoutStep5 = 7;
  for (int s = 0; s < 2; ++s) {
    sinks.push_back(std::make_shared<CopySink>());
    front->netSenders[size_t(s)] = sinks.back();
  }
  return front;
}

RenderPlanArgs everySwitchOn(double separation) {
  std::vector<Dev> devs = r5();
  devs.push_back({"sub", {{Role::SUB}}, std::nullopt});
  devs.push_back({"net:a", {{Role::RL}, {Role::RR}}, std::nullopt});
  devs.push_back({"net:b", {{Role::TL}, {Role::TR}}, std::nullopt});
  RenderPlanArgs a;
  a.state = stateOf(devs, separation);
  a.state.comp = true;
  a.state.levelerOn = true;
  int off = 0;
  for (const Dev& d : devs) {
    a.channelOffset[d.uid] = off;
    off += int(d.chans.size());
  }
  a.totalOutputChannels = a.tapOutputChannels + off;
  a.netLanes = {{"net:a", 2}, {"net:b", 2}};
  a.layoutRender = true;
  return a;
}

// Sanitizer builds own the allocator and leave the interposer out: nothing to count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHookExpected = false;
#else
constexpr bool kHookExpected = true;
#endif

}  // namespace

TEST(rt_alloc, ProbeCountsOnlyTheArmedThread) {
  if (!kHookExpected) GTEST_SKIP() << "no allocator hook in a sanitizer build";
  const LayoutMallocProbe::Control c = LayoutMallocProbe::control();
  ASSERT_TRUE(c.hooked);
  EXPECT_GE(c.allocs, 1);

  // Another thread allocating inside the armed window is not counted.
  std::atomic<int> step{0};
  std::thread other([&] {
    while (step.load() != 1) std::this_thread::yield();
    std::vector<int> v(1000, 1);
    (void)v;
    step.store(2);
  });
  ASSERT_TRUE(LayoutMallocProbe::arm());
  step.store(1);
  while (step.load() != 2) std::this_thread::yield();
  const LayoutMallocProbe::Counts quiet = LayoutMallocProbe::disarm();
  other.join();
  EXPECT_EQ(quiet.allocs, 0);
  EXPECT_EQ(quiet.frees, 0);

  ASSERT_TRUE(LayoutMallocProbe::arm());
  void* volatile a = std::malloc(16);
  void* volatile b = std::malloc(32);
  std::free(a);
  std::free(b);
  const LayoutMallocProbe::Counts mine = LayoutMallocProbe::disarm();
  EXPECT_EQ(mine.allocs, 2);
  EXPECT_EQ(mine.frees, 2);
  EXPECT_EQ(LayoutMallocProbe::disarm().allocs, mine.allocs);  // kept until the next arm

  // A reallocation counts once in each.
  void* q = std::malloc(8);
  ASSERT_TRUE(LayoutMallocProbe::arm());
  void* volatile r = std::realloc(q, 4096);
  q = r;
  const LayoutMallocProbe::Counts re = LayoutMallocProbe::disarm();
  std::free(q);
  EXPECT_EQ(re.allocs, 1);
  EXPECT_EQ(re.frees, 1);
}

TEST(rt_alloc, TenSecondsOfEverySwitchAllocateAndFreeNothingOnTheRenderThread) {
  if (!kHookExpected) GTEST_SKIP() << "no allocator hook in a sanitizer build";
  ASSERT_TRUE(LayoutMallocProbe::control().hooked);
  EngineCore core;
  std::vector<std::shared_ptr<CopySink>> sinks;
  CarriedStates carried;
  LayoutMemory memory;
  LayoutRampMemory ramp;
  core.installFront(frontWithSinks(sinks));
  auto first = buildRenderPlan(everySwitchOn(1.0), carried, &memory, &ramp);
  ASSERT_TRUE(first->layoutEngaged);
  ASSERT_EQ(first->netBlocks.size(), 2u);
  core.publish(first);

  constexpr int kCalls = 938;  // at least 10 s of 512-frame cycles
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> allocs{0}, frees{0};
  std::thread render([&] {
    TestABL in({{2, 512}}), out({{12, 512}});
    float phase = 0;
    for (int call = 0; !stop.load(std::memory_order_acquire); ++call) {
      float* d = in.buffer(0).data;
      for (int f = 0; f < 512; ++f, phase += 0.0576f) {
        d[2 * f] = 0.3f * std::sin(phase);
        d[2 * f + 1] = 0.2f * std::sin(1.3f * phase);
      }
      const bool armed = LayoutMallocProbe::arm();
      core.render(in.view(), out.view(), uint64_t(call + 1) * 10'666'667ull, true);
      if (armed) {
        const LayoutMallocProbe::Counts c = LayoutMallocProbe::disarm();
        allocs += c.allocs;
        frees += c.frees;
      }
      done.store(call + 1, std::memory_order_release);
    }
  });
  auto waitFor = [&](int calls) {
    while (done.load(std::memory_order_acquire) < calls) std::this_thread::yield();
  };
  // Plan swaps: separation and the layout switch change live; then a front-end reinstall.
  waitFor(200);
  core.publish(buildRenderPlan(everySwitchOn(0.5), carried, &memory, &ramp));
  waitFor(300);
  {
    RenderPlanArgs off = everySwitchOn(1.0);
    off.layoutRender = false;
    core.publish(buildRenderPlan(off, carried, &memory, &ramp));
  }
  waitFor(450);
  core.publish(buildRenderPlan(everySwitchOn(1.0), carried, &memory, &ramp));
  waitFor(600);
  core.installFront(frontWithSinks(sinks));
  waitFor(700);
  core.publish(buildRenderPlan(everySwitchOn(1.0), carried, &memory, &ramp));
  // The render thread runs on until the last plan has had cycles of its own: however fast the
  // cycles are beside the plan build, the new front's sinks must be fed by it.
  waitFor(std::max(kCalls, done.load(std::memory_order_acquire) + 100));
  stop.store(true, std::memory_order_release);
  render.join();
  core.drainRetired();

  EXPECT_EQ(allocs.load(), 0);
  EXPECT_EQ(frees.load(), 0);
  EXPECT_GT(sinks.back()->staged.load(), 0);
  EXPECT_TRUE(core.currentPlan()->layoutEngaged);
}
