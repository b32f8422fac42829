/*
 * Checks a queue that runs its tasks one at a time on its own thread. The tests cover order,
 * delayed tasks, the thread's name, nested sync calls and a queue deleted by one of its own tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <vector>

#include "platform/SerialQueue.hpp"

TEST(SerialQueue, RunsTasksInOrderAndSyncReturnsAfterThem) {
  SerialQueue queue("twk.test.serial.queue.long.label");
  std::vector<int> seen;
  // The index is captured by value because the loop moves on before the task runs. The vector
  // needs no lock: only the queue's thread touches it until sync returns.
  for (int i = 0; i < 100; ++i) queue.async([&, i] { seen.push_back(i); });
  queue.sync([&] { seen.push_back(100); });
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

TEST(SerialQueue, ThreadCarriesLabelCutTo15Bytes) {
  SerialQueue queue("twk.netnode.probe.net:living");
  char name[32] = {};
  queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  // Linux thread names hold 15 bytes and a terminating zero. The label on the next line is exactly
  // 15 bytes long and so stays whole.
  EXPECT_STREQ(name, "twk.netnode.pro");
  EXPECT_EQ(SerialQueue::threadNameFor("twk.netnode.hub"), "twk.netnode.hub");
}

TEST(SerialQueue, DelayedTasksRunInDeadlineOrder) {
  SerialQueue queue("twk.test");
  std::vector<int> seen;
  std::atomic<int> count{0};
  // Queued as 3, 1, 2, so running in order of arrival would fail. The counter goes up after the
  // push, so a count of 3 means that all entries are in.
  queue.after(0.06, [&] { seen.push_back(3); ++count; });
  queue.after(0.02, [&] { seen.push_back(1); ++count; });
  queue.after(0.04, [&] { seen.push_back(2); ++count; });
  while (count.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  queue.sync([] {});
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInline) {
  SerialQueue queue("twk.test");
  int value = 0;
  // The inner call comes from the thread it would wait for; queueing it would block for ever.
  queue.sync([&] { queue.sync([&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(SerialQueue, QueueDestroyedByItsOwnTaskLetsItsThreadFinish) {
  auto* queue = new SerialQueue("twk.test.self");
  std::atomic<bool> after{false};
  queue->async([queue] { delete queue; });
  // The thread outlives the object; nothing may touch freed memory (checked under ASan).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  after = true;
  EXPECT_TRUE(after.load());
}
