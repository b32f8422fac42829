#include "platform/WorkPool.hpp"

#include <algorithm>

#include "platform/SerialQueue.hpp"

WorkPool::WorkPool(std::string label, int workers)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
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

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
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

void WorkPool::async(Task task) {
  // Notified under the lock: a task that destroys the pool cannot run before this call is done.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ready.push_back(std::move(task));
  state_->wake.notify_all();
}

void WorkPool::after(double delaySeconds, Task task) {
  auto due = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(delaySeconds < 0 ? 0 : delaySeconds));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->delayed.emplace(due, std::move(task));
  }
  state_->wake.notify_all();
}

void WorkPool::work(const std::shared_ptr<State>& state) {
  State& st = *state;
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    if (!st.ready.empty()) {
      Task task = std::move(st.ready.front());
      st.ready.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // released before the lock is taken again
      lock.lock();
      continue;
    }
    if (st.stopping) return;
    st.wake.wait(lock);
  }
}

// Moves due delayed tasks to the shared queue; the only thread that waits on deadlines.
void WorkPool::time(const std::shared_ptr<State>& state) {
  State& st = *state;
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    if (st.stopping) return;
    auto now = std::chrono::steady_clock::now();
    bool moved = false;
    while (!st.delayed.empty() && st.delayed.begin()->first <= now) {
      st.ready.push_back(std::move(st.delayed.begin()->second));
      st.delayed.erase(st.delayed.begin());
      moved = true;
    }
    if (moved) st.wake.notify_all();
    if (st.delayed.empty()) {
      st.wake.wait(lock);
    } else {
      st.wake.wait_until(lock, st.delayed.begin()->first);
    }
  }
}

WorkPool& WorkPool::utility() {
  // Never destroyed: background tasks may still be running while the process exits.
  static WorkPool* pool = new WorkPool("twk.utility", 3);
  return *pool;
}

WorkPool& WorkPool::userInitiated() {
  static WorkPool* pool = new WorkPool("twk.user", 2);
  return *pool;
}
