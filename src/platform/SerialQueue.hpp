#pragma once
// SerialQueue: a serial dispatch queue on a thread of its own. Tasks run one at a time in the
// order they were submitted; delayed tasks run when their delay has passed, in deadline order.
// The thread carries the queue's label as its name (cut to the 15 bytes Linux allows), so it
// shows in a debugger and in thread listings.
//
// Every method may be called from any thread. sync() from the queue's own thread runs the
// task inline (it would otherwise wait for itself). Destruction runs the tasks already due,
// drops delayed ones that are not, and joins the thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Executor.hpp"
#include "platform/PendingTasks.hpp"

class SerialQueue : public Executor {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(Task task) override;
  // Runs task on the queue and returns after it (and everything submitted before it) ran.
  void sync(const Task& task) override;
  // Runs task once, delaySeconds from now.
  void after(double delaySeconds, Task task) override;

  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // The 15-byte thread name Linux keeps for a label.
  static std::string threadNameFor(const std::string& label);

 private:
  // The thread keeps the task lists alive, so a queue destroyed from one of its own tasks never
  // leaves the thread on freed memory.
  static void run(const std::shared_ptr<PendingTasks>& tasks);

  std::string label_;
  std::shared_ptr<PendingTasks> state_;
  std::thread thread_;
};

// Names the calling thread (cut to 15 bytes).
void setCurrentThreadName(const std::string& name);
