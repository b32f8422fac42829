#include "platform/audio/GraphCycleGap.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/AllocationProbe.hpp"

namespace {

struct Cycle {
  uint64_t position;
  uint32_t frames;
  uint32_t driver;
  uint64_t skipped;  // what the cycle must count
};

// Driver positions as a node's cycles see them, each with the frames skipped before it.
TEST(GraphCycleGap, CountsOnlyTheFramesTheDriverRanWithoutTheNode) {
  struct Case {
    const char* name;
    std::vector<Cycle> cycles;
  };
  const std::vector<Case> cases = {
      {"every cycle in turn", {{1000, 512, 7, 0}, {1512, 512, 7, 0}, {2024, 512, 7, 0}}},
      {"one cycle left out", {{0, 512, 7, 0}, {512, 512, 7, 0}, {1536, 512, 7, 512}, {2048, 512, 7, 0}}},
      {"two left out, then one", {{0, 512, 7, 0}, {1536, 512, 7, 1024}, {2048, 512, 7, 0}, {3072, 512, 7, 512}}},
      // The quantum grows: the previous cycle's length is what the position should move by.
      {"a quantum change", {{0, 256, 7, 0}, {256, 1024, 7, 0}, {1280, 1024, 7, 0}, {3328, 1024, 7, 1024}}},
      // A new driver's position counts from elsewhere: its first cycle is no gap.
      {"another driver", {{0, 512, 7, 0}, {512, 512, 7, 0}, {900000, 512, 9, 0}, {900512, 512, 9, 0}}},
      // A driver run twice at one position, or one that starts over, left nothing out.
      {"a position that does not move on", {{4096, 512, 7, 0}, {4096, 512, 7, 0}, {0, 512, 7, 0}, {512, 512, 7, 0}}},
      // The first cycle has nothing before it, however far the driver has run.
      {"the first cycle", {{123456789, 512, 7, 0}}},
  };
  for (const Case& c : cases) {
    GraphCycleGap gap;
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      const Cycle& cycle = c.cycles[i];
      EXPECT_EQ(gap.next(cycle.position, cycle.frames, cycle.driver), cycle.skipped) << c.name << ", cycle " << i;
    }
  }
}

// A cycle of 10 ms from 0 (the driver's next at 10 ms), 512 frames: lost to the graph only when
// the node finished after the next cycle began and its own work was not what made it late.
TEST(GraphCycleGap, ALateCycleIsTheGraphsOnlyWhenTheNodeWasWokenLate) {
  constexpr uint64_t ms = 1'000'000;
  struct Case {
    const char* name;
    uint64_t next, woke, done, lost;
  };
  const Case cases[] = {
      {"woken and done in time", 10 * ms, 1 * ms, 2 * ms, 0},
      {"woken late, finished after the next cycle began", 10 * ms, 9 * ms, 11 * ms, 512},
      {"woken after the next cycle began", 10 * ms, 12 * ms, 13 * ms, 512},
      {"woken in time, its own work ran past the cycle", 10 * ms, 1 * ms, 12 * ms, 0},
      {"woken late and its own work took half the cycle", 10 * ms, 6 * ms, 11 * ms, 0},
      {"done as the next cycle began", 10 * ms, 9 * ms, 10 * ms, 0},
      {"no next cycle known", 0, 9 * ms, 30 * ms, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GraphCycleGap::wokeTooLate(0, c.next, c.woke, c.done, 512), c.lost) << c.name;
}

// It runs on the processing thread each cycle: nothing allocated.
TEST(GraphCycleGap, AllocatesNothing) {
  GraphCycleGap gap;
  uint64_t sum = 0;
  const uint64_t before = AllocationProbe::threadCount();
  for (uint64_t i = 0; i < 10000; ++i) sum += gap.next(i * 512 + (i % 7 == 0 ? 512 : 0), 512, 1);
  const uint64_t allocations = AllocationProbe::threadCount() - before;
  EXPECT_GT(sum, 0u);
  if (AllocationProbe::installed()) EXPECT_EQ(allocations, 0u);
}

}  // namespace
