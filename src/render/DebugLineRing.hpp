#pragma once
// DebugLineRing: the leveler's debug lines (the DRC_DEBUG switch) without printing on the render
// thread. The render thread pushes fixed-size records; a normal thread drains them and formats
// one text line per record. Single producer (the render thread), single consumer (the drainer);
// lock-free; when the ring is full the newest record is dropped and counted.
//
// Threads: push() on the render thread (no allocation, no lock); drain() and dropped() on the
// one draining thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class DebugLineRing {
 public:
  static constexpr int kCapacity = 256;
  static constexpr int kTagLength = 15;

  struct Record {
    char tag[kTagLength + 1] = {};
    int64_t block = 0;
    float compGain = 1, levGainDB = 0, intentLU = 0, anchorDB = 0, duckDB = 0;
  };

  // Render thread: copies the record in; false when the ring was full (dropped).
  bool push(std::string_view tag, const Record& values);
  // Drainer: hands every waiting record, formatted as one line, to sink; returns the count.
  int drain(const std::function<void(const std::string&)>& sink);
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The line of one record.
  static std::string format(const Record& r);

 private:
  std::array<Record, kCapacity> slots_{};
  std::atomic<uint64_t> head_{0};  // next write (producer)
  std::atomic<uint64_t> tail_{0};  // next read (consumer)
  std::atomic<uint64_t> dropped_{0};
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};
