/*
 * Drives an event loop from the test thread: queued jobs, timers, watched descriptors, and
 * destruction from inside a job. Work goes in through async, sync, after, schedule and watch, and
 * runs on the loop's own thread. Results come back through atomics, a mutex, or a sync call that
 * returns once its job has run.
 */
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/EventLoop.hpp"
#include "support/Waiting.hpp"

TEST(EventLoop, JobsRunInOrderOnTheLoopThreadAndSyncWaits) {
  EventLoop loop("twk.test.loop");
  std::vector<int> seen;
  // i is captured by value because the job may run after the counter has moved on. seen needs no
  // lock: the sync below waits behind these jobs.
  for (int i = 0; i < 50; ++i) loop.async([&, i] { seen.push_back(i); });
  bool onLoop = false;
  loop.sync([&] {
    onLoop = loop.isCurrent();
    // Queued instead of run inline, this would wait for the very job it is called from and never
    // return.
    loop.sync([&] { seen.push_back(50); });  // inline from its own thread
  });
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.isCurrent());
  ASSERT_EQ(seen.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

TEST(EventLoop, TimersRunInDeadlineOrderRepeatAndCancel) {
  EventLoop loop("twk.test.loop");
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> repeats{0};
  // Added as 3, 1, 2, so the expected 1, 2, 3 can only come from the deadlines.
  loop.after(0.06, [&] { std::lock_guard<std::mutex> l(m); order.push_back(3); });
  loop.after(0.02, [&] { std::lock_guard<std::mutex> l(m); order.push_back(1); });
  loop.after(0.04, [&] { std::lock_guard<std::mutex> l(m); order.push_back(2); });
  const auto cancelled = loop.schedule(0.03, 0, [&] { std::lock_guard<std::mutex> l(m); order.push_back(99); });
  loop.cancel(cancelled);
  // A timer cancelled by another task that runs first never runs, also when both are due at once.
  std::atomic<bool> victimRan{false};
  EventLoop::TimerId victim = 0;
  // Both timers are set within one job, so neither can fire before victim holds its id.
  loop.sync([&] {
    loop.after(0.01, [&] { loop.cancel(victim); });
    victim = loop.schedule(0.01, 0, [&] { victimRan = true; });
  });
  EventLoop::TimerId repeating = 0;
  repeating = loop.schedule(0.01, 0.01, [&] {
    if (++repeats == 3) loop.cancel(repeating);  // from its own task
  });
  EXPECT_TRUE(waitFor([&] { std::lock_guard<std::mutex> l(m); return order.size() == 3; }));
  EXPECT_TRUE(waitFor([&] { return repeats.load() == 3; }));
  // Leaves time for a fourth repeat or a cancelled timer to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(repeats.load(), 3);
  EXPECT_FALSE(victimRan.load());
}

TEST(EventLoop, FdHandlersRunUntilUnwatched) {
  EventLoop loop("twk.test.loop");
  int fds[2];
  // Non-blocking, so the handler's read loop ends when the socket is empty instead of holding up
  // the loop thread.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> reads{0};
  loop.sync([&] {
    EXPECT_TRUE(loop.watch(fds[0], EPOLLIN, [&](uint32_t events) {
      EXPECT_TRUE(events & EPOLLIN);
      char c;
      while (::read(fds[0], &c, 1) == 1) ++reads;
    }));
  });
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  EXPECT_TRUE(waitFor([&] { return reads.load() == 2; }));
  // Unwatching on the loop thread means no handler is midway when sync returns, so the byte
  // written next must stay unread.
  loop.sync([&] { loop.unwatch(fds[0]); });
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads.load(), 2);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoop, DestroyedFromItsOwnJob) {
  auto* loop = new EventLoop("twk.test.loop");
  std::atomic<bool> done{false};
  // done is reached through the job's captures after the delete, so the job has to outlive the
  // loop object.
  loop->async([&] {
    delete loop;
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done.load(); }));
}
