#pragma once
// PendingTasks: the task lists a queue's threads share: tasks ready to run in submission order
// and delayed tasks by deadline, behind one mutex with one wake-up. SerialQueue and WorkPool keep
// one each, held by shared pointer so that a thread outlives a queue destroyed by its own task.
// Every method may be called from any thread; the ones named "Locked" need `mutex` held.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

struct PendingTasks {
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  std::multimap<Clock::time_point, Task> delayed;
  bool stopping = false;
  // Tasks taken off `ready` that have not returned yet.
  int running = 0;

  // Queues a task to run next in order. Notified under the lock: a task that destroys the
  // owner cannot run before this call is done with the lists.
  void push(Task task) {
    std::lock_guard<std::mutex> lock(mutex);
    ready.push_back(std::move(task));
    wake.notify_all();
  }

  // Queues a task for delaySeconds from now (a negative delay counts as none).
  void pushAfter(double delaySeconds, Task task) {
    const auto due = dueIn(delaySeconds);
    std::lock_guard<std::mutex> lock(mutex);
    delayed.emplace(due, std::move(task));
    wake.notify_all();
  }

  // push, refused once stop() was called: false, and task is left with the caller, so that it is
  // destroyed outside the lock.
  bool pushUnlessStopping(Task& task) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    ready.push_back(std::move(task));
    wake.notify_all();
    return true;
  }

  // pushAfter, refused as pushUnlessStopping.
  bool pushAfterUnlessStopping(double delaySeconds, Task& task) {
    const auto due = dueIn(delaySeconds);
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    delayed.emplace(due, std::move(task));
    wake.notify_all();
    return true;
  }

  static Clock::time_point dueIn(double delaySeconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(delaySeconds < 0 ? 0 : delaySeconds));
  }

  // Tells every waiting thread to finish what is ready and leave.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
  }

  // Moves the delayed tasks that are due to the ready list; true when it moved any.
  bool promoteDueLocked(Clock::time_point now) {
    bool moved = false;
    while (!delayed.empty() && delayed.begin()->first <= now) {
      ready.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
      moved = true;
    }
    return moved;
  }

  // Waits for a new task, or for the first deadline when there is one.
  void waitLocked(std::unique_lock<std::mutex>& lock) {
    if (delayed.empty()) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, delayed.begin()->first);
    }
  }

  // True when nothing is ready or running (delayed tasks not yet due do not count).
  bool idleLocked() const { return ready.empty() && running == 0; }

  // Runs the front ready task with the lock released; false when none is ready. Wakes the
  // waiters when the queue falls idle, so that a wait for idleness ends.
  bool runOneLocked(std::unique_lock<std::mutex>& lock) {
    if (ready.empty()) return false;
    Task task = std::move(ready.front());
    ready.pop_front();
    ++running;
    lock.unlock();
    task();
    task = nullptr;  // released before the lock is taken again
    lock.lock();
    --running;
    if (idleLocked()) wake.notify_all();
    return true;
  }
};
