#pragma once
// NodeLoopPacer: the closed-loop node instrument's stand-in for the render thread. Its thread
// asks for real-time scheduling, wakes once per 512-frame block (48 kHz) on an absolute
// schedule and stages one block of dither (lane 0) with its host time into every sender that
// is not asleep, laid out for the lane count its node negotiates. It records how late it woke.
//
// Threads: start, setLanes, stop and the readers on the instrument's thread; the loop on the
// pacer thread ("nodeloop.pacer"), which allocates nothing once running. The late maximum and
// the scheduling state are guarded by a short lock; running and the lane counts are atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "nodes/send/Sender.hpp"
#include "platform/UnfairLock.hpp"

class NodeLoopPacer {
 public:
  static constexpr int kFrames = 512;
  static constexpr int kLanes = 6;
  static constexpr int kSampleRate = 48000;
  // 512 / 48000 s in ns, truncated.
  static constexpr uint64_t kPeriodNs = uint64_t(kFrames) * 1'000'000'000ull / uint64_t(kSampleRate);
  static constexpr int kRtPeriodUs = 10667;
  static constexpr int kRtComputationUs = 1000;
  static constexpr int kRtConstraintUs = 5000;
  static constexpr uint64_t kDitherSeed = 0x9e3779b97f4a7c15ull;

  // lanes[i]: the lane count node i negotiated at its stream start.
  NodeLoopPacer(std::vector<std::shared_ptr<NetNodeSender>> senders, const std::vector<int>& lanes);
  ~NodeLoopPacer();  // stops and joins the thread
  NodeLoopPacer(const NodeLoopPacer&) = delete;
  NodeLoopPacer& operator=(const NodeLoopPacer&) = delete;

  void start();
  // The lane count node i negotiates now (the instrument refreshes it from the status line).
  void setLanes(std::size_t i, int lanes);
  // Tells the loop to end at its next wake.
  void stop();
  double lateMaxUs() const;
  NetNodeSender::RTState scheduling() const;
  // Blocks staged so far (any thread).
  uint64_t blocks() const { return blocks_.load(std::memory_order_relaxed); }
  // Heap allocations the pacer thread made inside its block loop (the proof it makes none).
  uint64_t loopAllocations() const { return loopAllocations_.load(std::memory_order_relaxed); }

  // Fills lane 0 of a 512 × 6 interleaved block with ±3.1e-5 dither, stepping the xorshift state.
  static void dither(float* block, uint64_t& state);
  // Copies lane 0 of a 512 × 6 block into a zeroed 512 × lanes block.
  static void relayout(const float* six, int lanes, float* out);

 private:
  void loop();

  std::vector<std::shared_ptr<NetNodeSender>> senders_;
  std::unique_ptr<std::atomic<int>[]> lanes_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> loopAllocations_{0};
  mutable UnfairLock lock_;
  double lateMaxUs_ = 0;
  NetNodeSender::RTState scheduling_ = NetNodeSender::RTState::unknown();
  std::thread thread_;
};
