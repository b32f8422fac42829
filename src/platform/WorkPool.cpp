#include "platform/WorkPool.hpp"

#include <algorithm>

#include "platform/ProcessWork.hpp"
#include "platform/SerialQueue.hpp"

WorkPool::WorkPool(std::string label, int workers)
    : label_(std::move(label)), state_(std::make_shared<PendingTasks>()) {
  int n = std::clamp(workers, 1, 16);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([state = state_, name = label_ + "." + std::to_string(i)] {
      setCurrentThreadName(name);
      work(state);
    });
  }
  timer_ = std::thread([state = state_, name = label_ + ".t"] {
    setCurrentThreadName(name);
    time(state);
  });
}

WorkPool::~WorkPool() { stop(); }

void WorkPool::stop() {
  std::multimap<PendingTasks::Clock::time_point, Task> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->delayed);
  }
  state_->wake.notify_all();
  dropped.clear();  // outside the lock: a dropped task's captures may queue work of their own
  std::lock_guard<std::mutex> joining(joinMutex_);
  auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  if (timer_.joinable()) timer_.join();
}

bool WorkPool::isCurrent() const {
  auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

bool WorkPool::waitUntilIdle(double timeoutSeconds) {
  PendingTasks& t = *state_;
  std::unique_lock<std::mutex> lock(t.mutex);
  return t.wake.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&t] { return t.idleLocked(); });
}

// A refused task is destroyed here, after the lists' lock is released.
bool WorkPool::async(Task task) { return state_->pushUnlessStopping(task); }

bool WorkPool::after(double delaySeconds, Task task) { return state_->pushAfterUnlessStopping(delaySeconds, task); }

void WorkPool::work(const std::shared_ptr<PendingTasks>& tasks) {
  PendingTasks& t = *tasks;
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    if (t.runOneLocked(lock)) continue;
    if (t.stopping) return;
    t.wake.wait(lock);
  }
}

// Moves due delayed tasks to the shared queue; the only thread that waits on deadlines.
void WorkPool::time(const std::shared_ptr<PendingTasks>& tasks) {
  PendingTasks& t = *tasks;
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    if (t.stopping) return;
    if (t.promoteDueLocked(PendingTasks::Clock::now())) t.wake.notify_all();
    t.waitLocked(lock);
  }
}

WorkPool& WorkPool::processWide(const char* label, int workers) {
  // Never destroyed: a task may still use the pool while static destructors run; main stops it.
  auto* pool = new WorkPool(label, workers);
  ProcessWork::onStop([pool] { pool->stop(); });
  return *pool;
}

WorkPool& WorkPool::utility() {
  static WorkPool& pool = processWide("twk.utility", 3);
  return pool;
}

WorkPool& WorkPool::userInitiated() {
  static WorkPool& pool = processWide("twk.user", 2);
  return pool;
}
