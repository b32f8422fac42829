#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostClock.hpp"
#include "platform/RunLoop.hpp"

// The backend of the conformance suite (its name ends each suite test's name).
struct RunLoopBackend {
  using Loop = RunLoop;
  static std::unique_ptr<RunLoop> manual() { return std::make_unique<RunLoop>(RunLoop::ClockKind::manual); }
  static void advance(RunLoop& loop, double seconds) { loop.advance(seconds); }
  static void drain(RunLoop& loop) { loop.drain(); }
  static void setWallClock(RunLoop& loop, std::chrono::system_clock::time_point date) { loop.setWallClock(date); }
  static void quitAndRun(RunLoop& loop) {
    std::thread([&] { loop.requestQuit(); }).join();  // a quit asked from another thread
    loop.run();                                        // returns: the quit stops the loop
  }
};

#include "support/MainLoopConformance.inc"
INSTANTIATE_TYPED_TEST_SUITE_P(MainLoopConformance, MainLoopConformance, RunLoopBackend);

TEST(MainLoop, PostedWorkRunsInOrderBeforeTimersAndFromOtherThreads) {
  RunLoop loop(RunLoop::ClockKind::host);
  std::vector<int> order;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) loop.post([&, i] { order.push_back(i); });
  });
  other.join();
  loop.after(0.01, [&] { order.push_back(99); });
  bool done = loop.runUntil([&] { return order.size() == 4; }, 5.0);
  EXPECT_TRUE(done);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
}

TEST(MainLoop, StopEndsRun) {
  RunLoop loop;
  loop.after(0.02, [&] { loop.stop(); });
  loop.run();  // returns once stop() ran
  SUCCEED();
}

// Work that is always runnable (a timer repeating faster than the caller's check takes, or a
// task that posts itself again) does not hold runUntil past its deadline: a wait for a state
// that never comes ends, and says so.
TEST(MainLoop, RunUntilEndsAtItsDeadlineWhileWorkKeepsComing) {
  struct Case {
    const char* name;
    std::function<void(RunLoop&)> keepBusy;
  };
  const Case cases[] = {
      {"a timer due again before each check ends", [](RunLoop& loop) { loop.every(0.0002, [] {}); }},
      {"a task that posts itself again",
       [](RunLoop& loop) {
         struct Again {
           RunLoop* loop;
           void operator()() const { loop->post(Again{loop}); }
         };
         loop.post(Again{&loop});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop loop(RunLoop::ClockKind::host);
    c.keepBusy(loop);
    // Each check takes a millisecond; the state comes only after thousands of them, long past
    // the wait's 50 ms.
    int checks = 0;
    const bool done = loop.runUntil(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return ++checks >= 5000;
        },
        0.05);
    EXPECT_FALSE(done) << "the wait ran " << checks << " checks past its deadline";
    loop.stop();
  }
}

// An idle run() sleeps until it is woken: its thread uses next to no processor time.
TEST(MainLoop, IdleRunSleepsInsteadOfSpinning) {
  RunLoop loop;
  double cpuSeconds = 0;
  std::thread runner([&] {
    loop.run();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpuSeconds = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  loop.post([&] { loop.stop(); });  // a posted stop cannot be lost before run() starts
  runner.join();
  // A spinning loop burns most of the half second even on a loaded machine; a sleeping one
  // uses microseconds.
  EXPECT_LT(cpuSeconds, 0.1);
}


// A real loop's steady clock is the time since boot with time asleep: never behind the monotonic
// clock (which stops while the machine sleeps), and far from the wall clock's date.
TEST(MainLoop, HostSteadyClockCountsFromBootWithTimeAsleep) {
  RunLoop loop(RunLoop::ClockKind::host);
  const double monotonic = HostClock::toSeconds(HostClock::now());
  const double steady = loop.steadyNow();
  EXPECT_GE(steady, monotonic);
  EXPECT_LT(steady, HostClock::wallNow() / 2);
}
