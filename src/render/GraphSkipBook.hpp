#pragma once
// GraphSkipBook: where the audio graph ran without the array's IO, the last kCapacity times it
// did: each entry the host time of the cycle that found the frames skipped and how many. A
// report that holds a loss against the graph's skips credits each skip only where it fell.
// Written by the one IO thread (no allocation, no lock); read by any thread. A reader that
// races the writer round the whole ring (kCapacity skips while it reads) may see an entry
// overwritten: the book is for reports, never for the audio.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

class GraphSkipBook {
 public:
  static constexpr std::size_t kCapacity = 256;
  struct Skip {
    uint64_t hostNs = 0;  // the cycle that found them (the driver's cycle start)
    uint64_t frames = 0;
  };

  // IO thread.
  void add(uint64_t hostNs, uint64_t frames) {
    const uint64_t n = written_.load(std::memory_order_relaxed);
    Slot& slot = slots_[n % kCapacity];
    slot.hostNs.store(hostNs, std::memory_order_relaxed);
    slot.frames.store(frames, std::memory_order_relaxed);
    written_.store(n + 1, std::memory_order_release);
  }

  // The skips still held whose cycle began at or after `fromNs`, oldest first.
  std::vector<Skip> since(uint64_t fromNs) const {
    const uint64_t n = written_.load(std::memory_order_acquire);
    std::vector<Skip> out;
    for (uint64_t i = n > kCapacity ? n - kCapacity : 0; i < n; ++i) {
      const Slot& slot = slots_[i % kCapacity];
      const Skip skip{slot.hostNs.load(std::memory_order_relaxed), slot.frames.load(std::memory_order_relaxed)};
      if (skip.hostNs >= fromNs) out.push_back(skip);
    }
    return out;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> hostNs{0};
    std::atomic<uint64_t> frames{0};
  };
  std::array<Slot, kCapacity> slots_{};
  std::atomic<uint64_t> written_{0};
};
