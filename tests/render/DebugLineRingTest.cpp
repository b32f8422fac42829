/*
 * Checks the path of debug records from a producer through DebugLineRing to the text lines drain()
 * hands its callback. One test drives it from a render front end and counts allocations; the other
 * fills the ring, then runs a producer and a consumer on separate threads.
 */
#include "render/DebugLineRing.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/AllocationProbe.hpp"
#include "render/RenderFrontEnd.hpp"

TEST(DebugLineRing, FrontEndPushesTaggedLinesWithoutAllocating) {
  RenderFrontEnd front(48000);
  front.debugTag = "t9f2";
  front.debugRing = std::make_shared<DebugLineRing>();
  // Counting starts after the ring exists and stops before drain, because collecting the strings
  // allocates.
  const uint64_t before = AllocationProbe::threadCount();
  for (int b = 0; b < 3; ++b) front.processTap(512, 1.0f, true);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  std::vector<std::string> lines;
  EXPECT_EQ(front.debugRing->drain([&](const std::string& l) { lines.push_back(l); }), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[t9f2] block 0 comp ", 0), 0u) << lines[0];
}

TEST(DebugLineRing, FullRingDropsAndCountsAndKeepsOrderAcrossThreads) {
  DebugLineRing ring;
  for (int i = 0; i < DebugLineRing::kCapacity + 5; ++i) {
    DebugLineRing::Record r;
    r.block = i;
    ring.push("x", r);
  }
  // A full ring refuses new records instead of overwriting old ones, so blocks 0 to 255 stay and
  // 256 to 260 are lost.
  EXPECT_EQ(ring.dropped(), 5u);
  std::vector<std::string> lines;
  ring.drain([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(int(lines.size()), DebugLineRing::kCapacity);
  EXPECT_EQ(lines.back().rfind("[x] block 255 ", 0), 0u);

  // One producer, one consumer: every record arrives once, in order.
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) {
      DebugLineRing::Record r;
      r.block = i;
      while (!ring.push("p", r)) std::this_thread::yield();
    }
  });
  int next = 0;
  bool ordered = true;
  while (next < 20000) {
    ring.drain([&](const std::string& l) {
      // The trailing space keeps block 1 from matching block 10, and one mismatch leaves ordered
      // false for good.
      ordered = ordered && l.rfind("[p] block " + std::to_string(next) + " ", 0) == 0;
      ++next;
    });
  }
  producer.join();
  EXPECT_TRUE(ordered);
}
