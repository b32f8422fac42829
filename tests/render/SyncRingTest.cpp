// The device's sync ring: what the IO thread writes and what a copy taken meanwhile holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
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

// A copy taken while a write is under way (its reach stored, part of its samples laid over the
// ring's oldest positions, the write count not yet stored): the positions the write reaches read
// as silence, every other position holds its own sample.
TEST(SyncRing, ACopyTakenDuringAWriteSilencesWhatTheWriteReaches) {
  struct Case {
    const char* name;
    int64_t at;  // the write count the write starts at
    int length;  // samples the write will reach
    int stored;  // of which it has stored so far
  };
  const Case cases[] = {
      {"nothing stored yet", kSize + 1000, 512, 0},
      {"half stored", kSize + 1000, 512, 256},
      {"all stored, count not yet", kSize + 1000, 512, 512},
      {"a write that straddles the ring's end", 2 * kSize - 1000, 4096, 3000},
  };
  for (const Case& c : cases) {
    DeviceEngineState ds;
    while (ds.syncWrite.load() < c.at) writeBlock(ds, int(std::min<int64_t>(333, c.at - ds.syncWrite.load())));
    const int64_t at = ds.syncWrite.load();
    std::vector<float> block(static_cast<size_t>(c.length));
    for (int f = 0; f < c.length; ++f) block[size_t(f)] = valueAt(at + f);
    ds.writeSyncRing(at, block.data(), c.stored);
    ds.syncReach.store(at + c.length);

    std::vector<float> copy;
    const int64_t written = ds.copySyncRing(copy);
    ASSERT_EQ(written, at) << c.name;
    ASSERT_EQ(copy.size(), size_t(kSize)) << c.name;
    for (int64_t p = written - kSize; p < written; ++p) {
      const float expected = p < written - kSize + c.length ? 0.f : valueAt(p);
      ASSERT_EQ(copied(copy, p), expected) << c.name << ": position " << p;
    }
  }
}

namespace {

// A writer thread that is stopped and joined when the test body leaves, however it leaves.
class WriterThread {
 public:
  explicit WriterThread(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~WriterThread() {
    stop_ = true;
    thread_.join();
  }
  bool stopping() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Copies taken while another thread goes on writing: every sample is either the one its position
// had, or silence where the writer came round again; the silence is only ever the oldest part.
// In each round the writer writes in small blocks from the moment the copy is about to start
// until it has ended, at most a quarter ring: each copy keeps at least three quarters of the
// ring, and copies go on until some overlapped a write.
TEST(SyncRing, ACopyTakenWhileTheRingIsWrittenIsNeverTorn) {
  DeviceEngineState ds;
  while (ds.syncWrite.load() < kSize) writeBlock(ds, 512);
  constexpr int kBlock = 64;
  constexpr int64_t kPerRound = kSize / 4;
  std::atomic<int> started{0};  // the round whose copy is about to start
  std::atomic<int> ended{0};    // the round whose copy has ended
  std::atomic<int> done{0};     // the round whose writes are all in
  WriterThread writer([&](const std::atomic<bool>& stop) {
    std::vector<float> block(kBlock);
    while (!stop.load()) {
      const int r = started.load(std::memory_order_acquire);
      if (r == done.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
        continue;
      }
      for (int64_t n = 0; n < kPerRound && ended.load(std::memory_order_acquire) != r && !stop.load(); n += kBlock) {
        const int64_t at = ds.syncWrite.load(std::memory_order_relaxed);
        for (int f = 0; f < kBlock; ++f) block[size_t(f)] = valueAt(at + f);
        ds.writeSyncRing(at, block.data(), kBlock);
        ds.syncWrite.store(at + kBlock, std::memory_order_release);
      }
      done.store(r, std::memory_order_release);
    }
  });

  std::vector<float> copy;
  int copies = 0, keptMost = 0, overlapped = 0;
  while (copies < 40 || (overlapped == 0 && copies < 20000)) {
    const int r = ++copies;
    started.store(r, std::memory_order_release);
    const int64_t at = ds.copySyncRing(copy);
    ended.store(r, std::memory_order_release);
    while (done.load(std::memory_order_acquire) != r) std::this_thread::yield();
    bool newerSeen = false;
    int64_t kept = 0;
    for (int64_t p = at - kSize; p < at; ++p) {
      const float v = copied(copy, p);
      if (v == 0.f) {
        ASSERT_FALSE(newerSeen) << "silence after kept samples at position " << p;
        continue;
      }
      newerSeen = true;
      ASSERT_EQ(v, valueAt(p)) << "position " << p << " holds another position's sample";
      ++kept;
    }
    if (kept > kSize / 2) ++keptMost;
    if (kept < kSize) ++overlapped;
  }
  EXPECT_GE(keptMost, copies / 2) << "copies that kept most of the ring, of " << copies;
  EXPECT_GE(overlapped, 1) << "no copy of " << copies << " overlapped a write";
  std::printf("copies that overlapped a write: %d of %d; that kept most of the ring: %d\n", overlapped, copies,
              keptMost);
}
