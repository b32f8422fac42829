#pragma once
// Executor: somewhere tasks run one after another off the caller's thread. SerialQueue and the
// web remote's event loop both are one, so code that only needs "run this there" takes either.
// Every method may be called from any thread.
#include <condition_variable>
#include <functional>
#include <mutex>

class Executor {
 public:
  using Task = std::function<void()>;
  virtual ~Executor() = default;

  virtual void async(Task task) = 0;
  // Runs task there and returns after it ran; from the executor's own thread it runs inline.
  virtual void sync(const Task& task) = 0;
  // Runs task once, delaySeconds from now.
  virtual void after(double delaySeconds, Task task) = 0;
  // True on the executor's own thread.
  virtual bool isCurrent() const = 0;

 protected:
  // sync() for executors that run async() tasks on their own thread: inline from that thread,
  // else posted and waited for.
  void syncByWaiting(const Task& task) {
    if (isCurrent()) {
      task();
      return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
      task();
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneCv.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
  }
};
