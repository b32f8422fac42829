// The device's sync ring: what the IO thread writes and what a copy taken meanwhile holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "render/DeviceEngineState.hpp"

namespace {

constexpr int64_t kSize = DeviceEngineState::kSyncRingSize;

// A value every position can be told by (exact in a float, never zero).
float valueAt(int64_t position) { return float((position & 0xFFFFF) + 1); }

void writeBlock(DeviceEngineState& ds, int n) {
  std::vector<float> block(static_cast<size_t>(n));
  const int64_t at = ds.syncWrite.load();
  for (int f = 0; f < n; ++f) block[size_t(f)] = valueAt(at + f);
  ds.writeSyncRing(at, block.data(), n);
  ds.syncWrite.store(at + n, std::memory_order_release);
}

// The copied sample at the ring index of `position`.
float copied(const std::vector<float>& copy, int64_t position) { return copy[size_t(position & (kSize - 1))]; }

}  // namespace

TEST(SyncRing, ACopyHoldsTheLastRingfulInPositionOrderAcrossTheWrap) {
  DeviceEngineState ds;
  while (ds.syncWrite.load() < kSize + 1000) writeBlock(ds, 333);  // blocks that straddle the end
  std::vector<float> copy;
  const int64_t written = ds.copySyncRing(copy);
  EXPECT_EQ(written, ds.syncWrite.load());
  ASSERT_EQ(copy.size(), size_t(kSize));
  for (int64_t p = written - kSize; p < written; ++p) ASSERT_EQ(copied(copy, p), valueAt(p)) << "position " << p;
}

// A copy taken while the IO thread goes on writing: every sample is either the one its position
// had, or silence where the writer came round again; the silence is only ever the oldest part.
TEST(SyncRing, ACopyTakenWhileTheRingIsWrittenIsNeverTorn) {
  DeviceEngineState ds;
  while (ds.syncWrite.load() < kSize) writeBlock(ds, 512);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) writeBlock(ds, 512);
  });
  std::vector<float> copy;
  int lapped = 0;
  for (int round = 0; round < 40; ++round) {
    const int64_t written = ds.copySyncRing(copy);
    bool newerSeen = false;
    for (int64_t p = written - kSize; p < written; ++p) {
      const float v = copied(copy, p);
      if (v == 0.f) {
        ASSERT_FALSE(newerSeen) << "silence after kept samples at position " << p;
        continue;
      }
      newerSeen = true;
      ASSERT_EQ(v, valueAt(p)) << "position " << p << " holds another position's sample";
    }
    if (copied(copy, written - kSize) == 0.f) ++lapped;
  }
  stop = true;
  writer.join();
  std::printf("copies that lost their oldest samples to the writer: %d of 40\n", lapped);
}
