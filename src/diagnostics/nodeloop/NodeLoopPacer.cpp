/*
 * One thread produces a dither block, hands it to each sender that is awake, then sleeps to the
 * next point of a fixed time grid and notes how late it woke. Block times come from the start time
 * and the block number, so a late wake does not shift later blocks. Lane counts are read again for
 * each block, so a change takes effect without a restart. A pacer runs once: after stop, nothing
 * sets the running flag again.
 */
#include "diagnostics/nodeloop/NodeLoopPacer.hpp"

#include <pthread.h>
#include <time.h>

#include <cstring>
#include <mutex>

#include "platform/AllocationProbe.hpp"
#include "platform/HostClock.hpp"

namespace {

constexpr uint32_t kPlusBits = 0x380205FFu;
constexpr uint32_t kMinusBits = 0xB80205FFu;

// memcpy reinterprets the bits without breaking the aliasing rules.
float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void sleepUntil(uint64_t hostNs) {
  timespec ts{};
  ts.tv_sec = time_t(hostNs / HostClock::kNanosPerSecond);
  ts.tv_nsec = long(hostNs % HostClock::kNanosPerSecond);
  // The call returns the error number itself. As the deadline is absolute, retrying after a signal
  // adds no drift, and a deadline already past returns at once.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

// senders_ is declared before lanes_, so its size is ready for the array. Senders without a given
// count start at kLanes.
NodeLoopPacer::NodeLoopPacer(std::vector<std::shared_ptr<NetNodeSender>> senders, const std::vector<int>& lanes)
    : senders_(std::move(senders)), lanes_(new std::atomic<int>[senders_.size()]) {
  for (std::size_t i = 0; i < senders_.size(); ++i) lanes_[i].store(i < lanes.size() ? lanes[i] : kLanes);
}

NodeLoopPacer::~NodeLoopPacer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// Call at most once: assigning over a joinable std::thread terminates the program.
void NodeLoopPacer::start() {
  thread_ = std::thread([this] { loop(); });
}

void NodeLoopPacer::setLanes(std::size_t i, int lanes) {
  if (i < senders_.size()) lanes_[i].store(lanes, std::memory_order_relaxed);
}

void NodeLoopPacer::stop() { running_.store(false, std::memory_order_release); }

double NodeLoopPacer::lateMaxUs() const {
  std::lock_guard g(lock_);
  return lateMaxUs_;
}

NetNodeSender::RTState NodeLoopPacer::scheduling() const {
  std::lock_guard g(lock_);
  return scheduling_;
}

// The state must not be zero, since xorshift would then stay at zero. Bit 0 is read before the
// last shift, which cannot alter it.
void NodeLoopPacer::dither(float* block, uint64_t& x) {
  const float plus = fromBits(kPlusBits), minus = fromBits(kMinusBits);
  for (int f = 0; f < kFrames; ++f) {
    x ^= x << 13;
    x ^= x >> 7;
    block[std::size_t(f) * kLanes] = (x & 1u) == 0 ? plus : minus;
    x ^= x << 17;
  }
}

// out needs room for 512 × lanes floats; the loop's narrow buffer gives that for up to kLanes.
// With 2 lanes, frame 3 moves from index 18 to 6.
void NodeLoopPacer::relayout(const float* six, int lanes, float* out) {
  std::memset(out, 0, sizeof(float) * std::size_t(kFrames) * std::size_t(lanes));
  for (int f = 0; f < kFrames; ++f) out[std::size_t(f) * std::size_t(lanes)] = six[std::size_t(f) * kLanes];
}

void NodeLoopPacer::loop() {
  pthread_setname_np(pthread_self(), "nodeloop.pacer");
  // Both buffers before the loop: nothing is allocated per block.
  std::vector<float> block(std::size_t(kFrames) * kLanes, 0.0f);
  std::vector<float> narrow(std::size_t(kFrames) * kLanes, 0.0f);
  const auto rt = NetNodeSender::enterRealTime(kRtPeriodUs, kRtComputationUs, kRtConstraintUs);
  {
    std::lock_guard g(lock_);
    scheduling_ = rt;
  }
  // Host ticks are nanoseconds here, so the block times and the wake schedule share one origin.
  const uint64_t startTicks = HostClock::now();
  uint64_t target = startTicks;
  uint64_t x = kDitherSeed;
  if (!running_.load(std::memory_order_acquire)) return;
  // Taken after the buffers and scheduling call, so only the block loop is counted.
  const uint64_t allocationsBefore = AllocationProbe::threadCount();
  for (uint64_t k = 0;; ++k) {
    dither(block.data(), x);
    // The period is 10,666,666 ns, so block 3 is stamped 31,999,998 ns after the start.
    const uint64_t hostTime = startTicks + k * kPeriodNs;
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      NetNodeSender& s = *senders_[i];
      if (s.asleep()) continue;
      const int lanes = lanes_[i].load(std::memory_order_relaxed);
      if (lanes == kLanes) {
        s.stage(block.data(), kFrames, hostTime);
      } else {
        relayout(block.data(), lanes, narrow.data());
        s.stage(narrow.data(), kFrames, hostTime);
      }
    }
    loopAllocations_.store(AllocationProbe::threadCount() - allocationsBefore, std::memory_order_relaxed);
    blocks_.fetch_add(1, std::memory_order_relaxed);
    // Now equals the next block's host time. After a late wake the following sleeps shorten until
    // the grid is caught up.
    target += kPeriodNs;
    sleepUntil(target);
    const uint64_t now = HostClock::now();
    if (now > target) {
      const double lateUs = double(now - target) / 1000.0;
      std::lock_guard g(lock_);
      if (lateUs > lateMaxUs_) lateMaxUs_ = lateUs;
    }
    if (!running_.load(std::memory_order_acquire)) return;
  }
}
