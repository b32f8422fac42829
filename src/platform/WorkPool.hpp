#pragma once
// WorkPool: a few worker threads sharing one queue, for background work that may run side by
// side (battery reads, room level checks, file reads, beacons). Tasks start in submission
// order but may finish in any order; results go back to the main loop with MainLoop::post.
//
// Every method may be called from any thread. Delayed tasks wait on one timer thread of the
// pool and then join the shared queue. Stopping (stop() or destruction) refuses new tasks, runs
// the tasks already queued, drops delayed ones that are not due and joins the workers; a pool
// stopped by one of its own tasks detaches that worker instead of joining it. The process-wide
// pools are stopped with the process's work (platform/ProcessWork.hpp), never destroyed.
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

  // Queues task; false once the pool is stopping (the task is dropped, never run).
  bool async(Task task);
  // Runs task once on a worker, delaySeconds from now; false (and dropped) as async.
  bool after(double delaySeconds, Task task);
  // Refuses every later task, lets the queued and running ones finish, drops the delayed ones
  // not yet due; returns when the workers have ended. Called again, it only waits.
  void stop();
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

  // A pool for the whole process, stopped with the process's work.
  static WorkPool& processWide(const char* label, int workers);

  std::string label_;
  std::shared_ptr<PendingTasks> state_;
  std::mutex joinMutex_;
  std::vector<std::thread> threads_;
  std::thread timer_;
};
