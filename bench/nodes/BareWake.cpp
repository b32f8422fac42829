/*
 * Runs a real-time thread that sleeps to a deadline 1 ms ahead, again and again, and records how
 * late it wakes. The constructor returns once the thread has published its id; lateness counts
 * only after measure(), and the results are plain fields, to be read after stop() has joined the
 * thread.
 */
#include "BareWake.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "SenderBenchTime.hpp"
#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"

namespace sender_bench {

BareWake::BareWake(const char* name) {
  thread_ = std::thread([this, name] {
    setCurrentThreadName(name);
    rt_ = NetNodeSender::enterRealTime(NetNodeSender::kPeriodUs, NetNodeSender::kComputationUs,
                                       NetNodeSender::kConstraintUs);
    // Published after rt_ is set: the release store pairs with the constructor's acquire load, so
    // rt() is readable once construction ends.
    tid_.store(int(::gettid()), std::memory_order_release);
    run();
  });
  while (tid_.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BareWake::run() {
  NetNodeSenderFigures::LateHistogram hist;
  double windowStartUs = hostUs();
  while (!stop_.load(std::memory_order_relaxed)) {
    const uint64_t deadline = HostClock::now() + 1'000'000;
    timespec ts{time_t(deadline / 1'000'000'000ull), long(deadline % 1'000'000'000ull)};
    // An interrupted sleep is repeated; the deadline is absolute, so the retry does not lengthen
    // it.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    const uint64_t woke = HostClock::now();
    const double lateUs = woke >= deadline ? double(woke - deadline) / 1000.0 : 0.0;
    if (!measuring_.load(std::memory_order_relaxed)) continue;
    hist.add(lateUs);
    lateMaxUs_ = std::max(lateMaxUs_, lateUs);
    if (hostUs() - windowStartUs > 1e6) {
      windowP99_.push_back(hist.p99Us() / 1000.0);  // the join in stop() orders it before a read
      hist.reset();
      windowStartUs = hostUs();
    }
  }
}

}  // namespace sender_bench
