#include "platform/SerialQueue.hpp"

#include <pthread.h>

std::string SerialQueue::threadNameFor(const std::string& label) { return label.substr(0, 15); }

void setCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), SerialQueue::threadNameFor(name).c_str());
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, name = label_] {
    setCurrentThreadName(name);
    run(state);
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(Task task) {
  // Notified under the lock: a task that destroys the queue cannot run before this call is done.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ready.push_back(std::move(task));
  state_->wake.notify_one();
}

void SerialQueue::sync(const Task& task) { syncByWaiting(task); }

void SerialQueue::after(double delaySeconds, Task task) {
  auto due = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(delaySeconds < 0 ? 0 : delaySeconds));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->delayed.emplace(due, std::move(task));
  }
  state_->wake.notify_one();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  State& st = *state;
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!st.delayed.empty() && st.delayed.begin()->first <= now) {
      st.ready.push_back(std::move(st.delayed.begin()->second));
      st.delayed.erase(st.delayed.begin());
    }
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
    if (st.delayed.empty()) {
      st.wake.wait(lock);
    } else {
      st.wake.wait_until(lock, st.delayed.begin()->first);
    }
  }
}
