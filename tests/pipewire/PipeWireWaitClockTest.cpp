// A wait on the PipeWire daemon ends on time whatever the wall clock does. The thread loop's
// timed wait ends at a wall-clock time; a clock stepped back meanwhile (a time sync) held each
// wait until some event of the graph woke it, so a start after a daemon restart waited for
// minutes on a quiet graph. This program's wall clock is stepped by its own clock_gettime below
// (its PipeWire library reads the clock through it too), as a preloaded clock steps the soak's
// program: six hours ahead of the kernel's, which still keeps every timed wait.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include "platform/audio/PipeWireImpl.hpp"

namespace {

std::atomic<long> wallStepSeconds{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
  const int r = int(syscall(SYS_clock_gettime, clock, ts));
  if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec += wallStepSeconds.load();
  return r;
}

namespace {

using namespace std::chrono_literals;

TEST(PipeWireWait, AWaitOnAQuietLoopEndsOnTimeWithTheWallClockStepped) {
  pw_init(nullptr, nullptr);
  pwaudio::Impl impl;
  impl.loop = pw_thread_loop_new("wait.test", nullptr);
  ASSERT_TRUE(impl.loop);
  ASSERT_EQ(pw_thread_loop_start(impl.loop), 0);
  {
    pwaudio::Impl::Lock lock(impl);
    impl.addTimers();
  }
  wallStepSeconds = 6 * 3600;
  // Nothing happens on the loop: no daemon, no event wakes the wait before its end.
  auto waited = std::async(std::launch::async, [&] {
    pwaudio::Impl::Lock lock(impl);
    const auto begun = std::chrono::steady_clock::now();
    const bool held = impl.waitFor([] { return false; }, 1500ms);
    return std::make_pair(held, std::chrono::steady_clock::now() - begun);
  });
  // Generous for a loaded machine; a wait held by the stepped clock would take six hours.
  const bool ended = waited.wait_for(60s) == std::future_status::ready;
  wallStepSeconds = 0;
  if (!ended) {
    // Lets the held wait go, so the test ends.
    pwaudio::Impl::Lock lock(impl);
    pw_thread_loop_signal(impl.loop, false);
  }
  const auto [held, took] = waited.get();
  ASSERT_TRUE(ended) << "the wait was still waiting 60 s into its 1.5 s";
  EXPECT_FALSE(held);
  EXPECT_GE(took, 1500ms);
}

}  // namespace
