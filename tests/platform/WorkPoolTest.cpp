#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/WorkPool.hpp"
#include "support/Waiting.hpp"

TEST(WorkPool, RunsTasksSideBySideOnItsWorkers) {
  WorkPool pool("twk.test.pool", 3);
  EXPECT_EQ(pool.workerCount(), 3);
  // Three tasks that each wait for the others can only finish when they run at once.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> onPool{true};
  for (int i = 0; i < 3; ++i) {
    pool.async([&] {
      if (!pool.isCurrent()) onPool = false;
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 3; });
      if (arrived == 3) ++finished;
    });
  }
  EXPECT_TRUE(waitFor([&] { return finished.load() == 3; }));
  EXPECT_TRUE(onPool.load());
  EXPECT_FALSE(pool.isCurrent());
}

TEST(WorkPool, DelayedTasksRunAfterTheirDelayInDeadlineOrder) {
  WorkPool pool("twk.test.pool", 1);
  std::mutex m;
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  std::atomic<double> firstAt{0};
  pool.after(0.08, [&] { std::lock_guard<std::mutex> l(m); order.push_back(2); });
  pool.after(0.04, [&] {
    firstAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> l(m);
    order.push_back(1);
  });
  pool.async([&] { std::lock_guard<std::mutex> l(m); order.push_back(0); });
  EXPECT_TRUE(waitFor([&] { std::lock_guard<std::mutex> l(m); return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(firstAt.load(), 0.04);
}

TEST(WorkPool, DestructionRunsQueuedTasksAndSurvivesBeingDestroyedByItsOwnTask) {
  std::atomic<int> ran{0};
  {
    WorkPool pool("twk.test.pool", 2);
    for (int i = 0; i < 50; ++i) pool.async([&] { ++ran; });
    pool.after(60, [&] { ran += 1000; });  // not due: dropped
  }
  EXPECT_EQ(ran.load(), 50);

  auto* pool = new WorkPool("twk.test.pool", 2);
  std::atomic<bool> done{false};
  pool->async([&] {
    delete pool;
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

TEST(WorkPool, UtilityAndUserInitiatedPoolsAreSharedInstances) {
  EXPECT_EQ(&WorkPool::utility(), &WorkPool::utility());
  EXPECT_EQ(&WorkPool::userInitiated(), &WorkPool::userInitiated());
  EXPECT_NE(&WorkPool::utility(), &WorkPool::userInitiated());
  for (WorkPool* pool : {&WorkPool::utility(), &WorkPool::userInitiated()}) {
    std::atomic<bool> ran{false};
    pool->async([&] { ran = true; });
    EXPECT_TRUE(waitFor([&] { return ran.load(); })) << pool->label();
  }
}

TEST(WorkPool, WaitUntilIdleReturnsOnlyWhenEveryQueuedAndRunningTaskHasFinished) {
  WorkPool pool("twk.test.pool", 2);
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.async([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    });
  }
  EXPECT_FALSE(pool.waitUntilIdle(0.05));  // two running, four queued
  release = true;
  EXPECT_TRUE(pool.waitUntilIdle(10));
  EXPECT_EQ(finished.load(), 6);

  pool.after(60, [] {});  // a delayed task that is not due does not keep the pool busy
  EXPECT_TRUE(pool.waitUntilIdle(10));
}

// Stopping lets the tasks in flight and those already queued finish, drops the delayed ones not
// yet due, and refuses every task that comes later: from outside, and from a task still running.
TEST(WorkPool, StopFinishesWhatIsQueuedAndRefusesWhatComesLater) {
  WorkPool pool("twk.test.pool", 2);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::atomic<int> lateAccepted{0};
  std::atomic<int> lateRan{0};
  for (int i = 0; i < 2; ++i) {
    pool.async([&] {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (pool.async([&] { ++lateRan; })) ++lateAccepted;
      ++ran;
    });
  }
  for (int i = 0; i < 10; ++i) pool.async([&] { ++ran; });
  pool.after(60, [&] { ran += 1000; });
  ASSERT_TRUE(waitFor([&] { return started.load() == 2; }));

  std::thread stopper([&] { pool.stop(); });
  // Once stopping, the pool refuses (tasks offered before that are accepted and run).
  EXPECT_TRUE(waitFor([&] { return !pool.async([] {}); }));
  release = true;
  stopper.join();
  EXPECT_EQ(ran.load(), 12);
  EXPECT_EQ(lateAccepted.load(), 0);
  EXPECT_FALSE(pool.after(0, [&] { ++lateRan; }));
  pool.stop();  // again: nothing left to wait for
  EXPECT_EQ(lateRan.load(), 0);
  EXPECT_TRUE(pool.waitUntilIdle(0));
}
