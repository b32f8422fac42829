#include "platform/RunLoop.hpp"

#include <algorithm>
#include <atomic>

#include "platform/HostClock.hpp"

namespace {
std::atomic<MainLoop*> gMain{nullptr};
// Longest single sleep of the host-clock loop; it wakes, finds nothing due and sleeps again.
constexpr double kLongestWaitSeconds = 60.0;
}

MainLoop& MainLoop::main() { return *gMain.load(); }
void MainLoop::setMain(MainLoop* loop) { gMain.store(loop); }
bool MainLoop::hasMain() { return gMain.load() != nullptr; }

void MainLoop::addWillTerminateObserver(Task observer) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  willTerminate_.push_back(std::move(observer));
}

void MainLoop::notifyWillTerminate() {
  std::vector<Task> run;
  {
    std::lock_guard<std::mutex> lock(observersMutex_);
    if (terminated_) return;
    terminated_ = true;
    run = willTerminate_;
  }
  for (auto& observer : run) observer();
}

RunLoop::RunLoop(ClockKind clock) : clock_(clock), loopThread_(std::this_thread::get_id()) {
  origin_ = HostClock::toSeconds(HostClock::now());
}

RunLoop::~RunLoop() {
  if (MainLoop::hasMain() && &MainLoop::main() == this) MainLoop::setMain(nullptr);
}

double RunLoop::now() const {
  if (clock_ == ClockKind::manual) {
    std::lock_guard<std::mutex> lock(mutex_);
    return manualNow_;
  }
  return HostClock::toSeconds(HostClock::now()) - origin_;
}

double RunLoop::steadyNow() const { return clock_ == ClockKind::manual ? now() : MainLoop::steadyNow(); }

std::chrono::system_clock::time_point RunLoop::wallNow() const {
  if (clock_ != ClockKind::manual) return std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  return manualWallOrigin_ + std::chrono::round<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(manualNow_));
}

void RunLoop::setWallClock(std::chrono::system_clock::time_point date) {
  std::lock_guard<std::mutex> lock(mutex_);
  manualWallOrigin_ = date - std::chrono::round<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(manualNow_));
}

bool RunLoop::isLoopThread() const { return std::this_thread::get_id() == loopThread_.load(std::memory_order_relaxed); }

void RunLoop::adoptThread() { loopThread_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

// The wake-ups below are sent under the lock: once a poster lets go of it, the loop thread may
// run the task, and that task may end the loop's owner and with it this object.
void RunLoop::post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.push_back(std::move(task));
  wake_.notify_all();
}

MainLoop::TimerId RunLoop::schedule(double delaySeconds, double repeatSeconds, Task task) {
  double base = now();
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = timers_.add(base + (delaySeconds > 0 ? delaySeconds : 0), repeatSeconds, std::move(task));
    wake_.notify_all();
  }
  return id;
}

void RunLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.cancel(id);
}

// Runs one posted task, else one timer due at or before limit. Returns false when nothing ran.
bool RunLoop::runOne(double limit) {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!posted_.empty()) {
      task = std::move(posted_.front());
      posted_.pop_front();
    } else if (auto due = timers_.popDue(limit)) {
      if (clock_ == ClockKind::manual && due->due > manualNow_) manualNow_ = due->due;
      task = std::move(due->task);
    } else {
      return false;
    }
  }
  task();
  return true;
}

int RunLoop::drain() {
  adoptThread();
  int ran = 0;
  while (runOne(now())) ++ran;
  return ran;
}

void RunLoop::advance(double seconds) {
  adoptThread();
  double target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = manualNow_ + (seconds > 0 ? seconds : 0);
  }
  while (runOne(target)) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (manualNow_ < target) manualNow_ = target;
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  adoptThread();
  if (clock_ == ClockKind::manual) {
    while (!done() && runOne(now())) {
    }
    return done();
  }
  const double deadline = now() + timeoutSeconds;
  while (!done()) {
    // The deadline is looked at before every piece of work, not only when the loop is idle:
    // work that is always runnable (a timer repeating faster than done() takes) would
    // otherwise hold the wait past it for good.
    const double t = now();
    if (t >= deadline) break;
    if (runOne(t)) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopRequested_) break;
    double until = deadline;
    if (auto next = timers_.nextDue()) until = std::min(until, *next);
    if (posted_.empty()) {
      // Capped: an open-ended deadline (run() passes 1e18 s) would overflow the conversion to
      // the clock's nanoseconds, land in the past and turn the wait into a busy spin.
      wake_.wait_for(lock, std::chrono::duration<double>(std::clamp(until - t, 0.0, kLongestWaitSeconds)));
    }
  }
  return done();
}

void RunLoop::runFor(double seconds) {
  if (clock_ == ClockKind::manual) {
    advance(seconds);
    return;
  }
  runUntil([] { return false; }, seconds);
}

void RunLoop::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = false;
  }
  runUntil([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopRequested_;
  }, 1e18);
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
}

void RunLoop::requestQuit() {
  post([this] {
    notifyWillTerminate();
    stop();
  });
}

void RunLoop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  wake_.notify_all();
}
