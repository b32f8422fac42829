/*
 * Runs one worker thread over a task list that it shares with the queue object. Submissions only
 * push to that list; the worker promotes due delayed tasks, runs ready ones and otherwise waits.
 */
#include "platform/SerialQueue.hpp"

#include <pthread.h>

std::string SerialQueue::threadNameFor(const std::string& label) { return label.substr(0, 15); }

void setCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), SerialQueue::threadNameFor(name).c_str());
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<PendingTasks>()) {
  // Captures copies, not this, because the thread can outlive the queue object.
  thread_ = std::thread([state = state_, name = label_] {
    setCurrentThreadName(name);
    run(state);
  });
}

SerialQueue::~SerialQueue() {
  state_->stop();
  if (thread_.joinable()) {
    // A thread cannot join itself, so a queue destroyed by its own task lets the thread finish
    // alone.
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(Task task) { state_->push(std::move(task)); }

void SerialQueue::sync(const Task& task) { syncByWaiting(task); }

void SerialQueue::after(double delaySeconds, Task task) { state_->pushAfter(delaySeconds, std::move(task)); }

void SerialQueue::run(const std::shared_ptr<PendingTasks>& tasks) {
  PendingTasks& t = *tasks;
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    t.promoteDueLocked(PendingTasks::Clock::now());
    if (t.runOneLocked(lock)) continue;
    // Checked only when nothing is ready, so tasks already due still run after stop().
    if (t.stopping) return;
    t.waitLocked(lock);
  }
}
