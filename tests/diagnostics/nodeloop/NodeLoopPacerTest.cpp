/*
 * Covers the parts that pace the streams: the dither written into a block of 512 frames by 6
 * lanes, the copy into a narrower layout, the running pacer and the census of the process's
 * threads. The dither and layout tests work on plain buffers and give the same result on each run.
 * The pacer and census tests start real threads and wait on the clock, and the pacer test sets a
 * sleep flag by uid that it has to clear again.
 */
#include "support/AllocationProbeGuard.hpp"
#include "diagnostics/nodeloop/NodeLoopPacer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "diagnostics/nodeloop/ProcessCensus.hpp"
#include "platform/AllocationProbe.hpp"

namespace {

// Gives the bit pattern, so that a sample can be compared exactly, sign included; memcpy does this
// without breaking the aliasing rules.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

TEST(NodeLoopPacer, DitherIsFixedAndOnLaneZeroOnly) {
  std::vector<float> a(512 * 6, 0.0f), b(512 * 6, 0.0f);
  uint64_t x = NodeLoopPacer::kDitherSeed, y = NodeLoopPacer::kDitherSeed;
  // The call advances the state in place, so the two runs need a variable each, both starting from
  // the seed.
  NodeLoopPacer::dither(a.data(), x);
  NodeLoopPacer::dither(b.data(), y);
  EXPECT_EQ(a, b);
  EXPECT_EQ(x, y);
  // The first frame by hand: one xorshift step (13, 7), the low bit picks the sign.
  uint64_t s = NodeLoopPacer::kDitherSeed;
  s ^= s << 13;
  s ^= s >> 7;
  // The two patterns differ in the top bit alone: the same magnitude with opposite signs.
  EXPECT_EQ(bits(a[0]), (s & 1u) ? 0xB80205FFu : 0x380205FFu);
  int plus = 0;
  for (int f = 0; f < 512; ++f) {
    const uint32_t v = bits(a[std::size_t(f) * 6]);
    EXPECT_TRUE(v == 0x380205FFu || v == 0xB80205FFu);
    plus += v == 0x380205FFu;
    for (int lane = 1; lane < 6; ++lane) EXPECT_EQ(a[std::size_t(f) * 6 + std::size_t(lane)], 0.0f);
  }
  // 512 even choices give 256 on average with a deviation of about 11, so 106 to either side is a
  // wide margin.
  EXPECT_GT(plus, 150);
  EXPECT_LT(plus, 362);
  // The next block carries the state on.
  NodeLoopPacer::dither(a.data(), x);
  EXPECT_NE(a, b);
}

TEST(NodeLoopPacer, RelayoutKeepsLaneZero) {
  // The 9.0 fill shows that relayout writes zero into the second lane instead of leaving it as it
  // was.
  std::vector<float> six(512 * 6, 0.5f), two(512 * 2, 9.0f);
  uint64_t x = NodeLoopPacer::kDitherSeed;
  NodeLoopPacer::dither(six.data(), x);
  NodeLoopPacer::relayout(six.data(), 2, two.data());
  for (int f = 0; f < 512; ++f) {
    EXPECT_EQ(two[std::size_t(f) * 2], six[std::size_t(f) * 6]);
    EXPECT_EQ(two[std::size_t(f) * 2 + 1], 0.0f);
  }
  // 512 frames at 48 kHz last 10 666 666.67 ns, cut to whole nanoseconds.
  EXPECT_EQ(NodeLoopPacer::kPeriodNs, 10'666'666u);
}

TEST(NodeLoopPacer, StagesBlocksWithoutAllocatingAndSkipsAsleepSenders) {
  REQUIRE_ALLOCATION_PROBE();
  auto awake = NetNodeSender::forNode("net:pacer-awake");
  auto resting = NetNodeSender::forNode("net:pacer-resting");
  NetNodeSender::setAsleep("net:pacer-resting", true);
  {
    // The lane counts go by position: 6 for the awake sender, 2 for the resting one.
    NodeLoopPacer pacer({awake, resting}, {6, 2});
    pacer.start();
    while (pacer.blocks() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pacer.setLanes(0, 2);  // a node that now negotiates two lanes gets the narrow layout
    const uint64_t at = pacer.blocks();
    while (pacer.blocks() < at + 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pacer.stop();
    EXPECT_EQ(pacer.loopAllocations(), 0u);
  }
  // At least 20 blocks before the lane change and 5 after it, 512 frames each: 12 800.
  EXPECT_GE(awake->stagedFrames(), 25 * 512);
  EXPECT_EQ(resting->stagedFrames(), 0);
  NetNodeSender::setAsleep("net:pacer-resting", false);
}

TEST(ProcessCensus, NamesPoliciesAndCounts) {
  EXPECT_TRUE(ProcessCensus::isSenderThreadName(NetNodeSender::threadNameFor("net:loop0")));
  EXPECT_FALSE(ProcessCensus::isSenderThreadName("twk.netnode.hub"));
  EXPECT_TRUE(ProcessCensus::isHubThreadName("twk.netnode.hub"));
  EXPECT_TRUE(ProcessCensus::isRealTimePolicy(SCHED_FIFO));
  EXPECT_TRUE(ProcessCensus::isRealTimePolicy(SCHED_RR));
  EXPECT_FALSE(ProcessCensus::isRealTimePolicy(SCHED_OTHER));
  EXPECT_FALSE(ProcessCensus::isRealTimePolicy(SCHED_BATCH));

  std::atomic<bool> done{false};
  std::thread named([&] {
    // Linux refuses a thread name longer than 15 characters, and the census would then not find
    // this thread.
    pthread_setname_np(pthread_self(), NetNodeSender::threadNameFor("net:census").c_str());
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Gives the new thread time to set its name before the census looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto c = ProcessCensus::threadCensus();
  done = true;
  named.join();
  EXPECT_GE(c.total, 2);
  EXPECT_GE(c.sender, 1);
  EXPECT_GE(ProcessCensus::cpuSeconds(), 0.0);
}
