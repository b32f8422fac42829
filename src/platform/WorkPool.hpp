#pragma once
// WorkPool: a few worker threads sharing one queue, for background work that may run side by
// side (battery reads, room level checks, file reads, beacons). Tasks start in submission
// order but may finish in any order; results go back to the main loop with MainLoop::post.
//
// Every method may be called from any thread. Delayed tasks wait on one timer thread of the
// pool and then join the shared queue. Destruction runs the tasks already queued, drops
// delayed ones that are not due and joins the workers; a pool destroyed by one of its own
// tasks detaches that worker instead of joining it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PendingTasks.hpp"

class WorkPool {
 public:
  using Task = std::function<void()>;

  // label names the threads ("twk.util.0", ...; cut to 15 bytes). workers is clamped to 1..16.
  WorkPool(std::string label, int workers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  const std::string& label() const { return label_; }
  int workerCount() const { return static_cast<int>(threads_.size()); }

  void async(Task task);
  // Runs task once on a worker, delaySeconds from now.
  void after(double delaySeconds, Task task);
  // True on one of this pool's workers.
  bool isCurrent() const;
  // Waits until no task is queued or running (delayed tasks not yet due are not waited for),
  // at most timeoutSeconds; false when the time ran out. Never call it from the pool's own task.
  bool waitUntilIdle(double timeoutSeconds);

  // The process-wide pool for background work of utility quality ("twk.utility", 3 workers).
  static WorkPool& utility();
  // The process-wide pool for work a user waits on ("twk.user", 2 workers): the web remote's
  // file reads and calibration waits.
  static WorkPool& userInitiated();

 private:
  static void work(const std::shared_ptr<PendingTasks>& tasks);
  static void time(const std::shared_ptr<PendingTasks>& tasks);

  std::string label_;
  std::shared_ptr<PendingTasks> state_;
  std::vector<std::thread> threads_;
  std::thread timer_;
};
