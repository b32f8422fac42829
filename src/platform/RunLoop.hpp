#pragma once
// RunLoop: our own main-queue backend. The thread that calls run*() is the loop thread.
//
// With a manual clock, time stands still until advance() moves it; advance() fires every timer
// that falls due in deadline order (equal deadlines in the order they were scheduled), each at
// its own due time, so timer-driven logic is tested without sleeping.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/MainLoop.hpp"
#include "platform/TimerQueue.hpp"

class RunLoop final : public MainLoop {
 public:
  enum class ClockKind { host, manual };

  explicit RunLoop(ClockKind clock = ClockKind::host);
  ~RunLoop() override;

  void post(Task task) override;
  TimerId schedule(double delaySeconds, double repeatSeconds, Task task) override;
  void cancel(TimerId id) override;
  double now() const override;
  bool isLoopThread() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  double steadyNow() const override;

  // Manual clock only: the wall clock reads `date` now and moves with advance() from there.
  // Until set, a manual loop's wall clock starts at 2025-03-07 18:04:11 UTC.
  void setWallClock(std::chrono::system_clock::time_point date);

  // Runs posted work and due timers until done() is true or timeoutSeconds passed on the
  // loop's clock. Returns done()'s last value. With a manual clock it never waits: it runs
  // what is runnable now and returns.
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
  // Runs the loop for the given time (host clock) or advances it by that much (manual clock).
  void runFor(double seconds);
  // Runs the loop until stop() is called.
  void run();
  void stop();
  // The application's normal quit: on the loop, runs the will-terminate observers, then stops.
  void requestQuit();

  // Runs the work posted so far and the timers already due; returns how many tasks ran.
  int drain();
  // Manual clock only: moves time forward, firing timers in deadline order as time passes.
  void advance(double seconds);

 private:
  bool runOne(double limit);
  void adoptThread();

  ClockKind clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> posted_;
  TimerQueue timers_;
  double manualNow_ = 0;
  // The wall-clock date at manual time 0.
  std::chrono::system_clock::time_point manualWallOrigin_{std::chrono::seconds(1741370651)};
  double origin_ = 0;
  bool stopRequested_ = false;
  // Written by the thread that runs the loop, read by isLoopThread() from any thread.
  std::atomic<std::thread::id> loopThread_;
};
