#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.hpp"

TEST(MainLoop, ManualClockFiresTimersInDeadlineOrder) {
  RunLoop loop(RunLoop::ClockKind::manual);
  std::vector<std::string> fired;
  loop.after(3.0, [&] { fired.push_back("c@" + std::to_string(int(loop.now()))); });
  loop.after(1.0, [&] { fired.push_back("a@" + std::to_string(int(loop.now()))); });
  loop.after(2.0, [&] { fired.push_back("b@" + std::to_string(int(loop.now()))); });
  loop.after(1.0, [&] { fired.push_back("a2"); });  // equal deadline: scheduling order

  loop.advance(1.5);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "a2"}));
  loop.advance(10);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "a2", "b@2", "c@3"}));
  EXPECT_DOUBLE_EQ(loop.now(), 11.5);
}

TEST(MainLoop, RepeatingTimerCancelledFromItsOwnCallback) {
  RunLoop loop(RunLoop::ClockKind::manual);
  int ticks = 0;
  MainLoop::TimerId id = 0;
  id = loop.every(0.5, [&] {
    if (++ticks == 3) loop.cancel(id);
  });
  loop.advance(10);
  EXPECT_EQ(ticks, 3);
}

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

TEST(WillTerminate, ObserversRunOnceOnTheLoopWhenQuitIsRequested) {
  RunLoop loop(RunLoop::ClockKind::host);
  std::vector<std::string> ran;
  bool onLoop = true;
  loop.addWillTerminateObserver([&] {
    ran.push_back("a");
    onLoop = onLoop && loop.isLoopThread();
  });
  loop.addWillTerminateObserver([&] { ran.push_back("b"); });
  std::thread([&] { loop.requestQuit(); }).join();
  EXPECT_TRUE(ran.empty());  // nothing runs before the loop does
  loop.run();                // returns: the quit stops the loop
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(onLoop);
  loop.notifyWillTerminate();
  EXPECT_EQ(ran.size(), 2u);
}

TEST(MainLoopWallClock, ManualWallClockMovesWithAdvanceAlsoSeenFromAnotherThread) {
  using namespace std::chrono;
  RunLoop loop(RunLoop::ClockKind::manual);
  loop.setWallClock(system_clock::time_point(seconds(1741370651)));
  EXPECT_EQ(loop.wallNow(), system_clock::time_point(seconds(1741370651)));
  loop.advance(90);
  system_clock::time_point seen;
  std::thread([&] { seen = loop.wallNow(); }).join();
  EXPECT_EQ(seen - system_clock::time_point(seconds(1741370651)), seconds(90));
  loop.advance(0.5);
  EXPECT_EQ(loop.wallNow() - seen, milliseconds(500));

  RunLoop host(RunLoop::ClockKind::host);
  EXPECT_LT(abs(duration_cast<seconds>(host.wallNow() - system_clock::now()).count()), 2);
}
