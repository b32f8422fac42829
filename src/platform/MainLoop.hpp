#pragma once
// MainLoop: the main queue, where the store, the views and every timer of the application
// run. One interface, two backends: RunLoop (ours, for headless modes and tests) and, when the
// window runs, the window toolkit's event loop.
//
// post(), schedule() and cancel() may be called from any thread; the work itself always runs
// on the loop's thread. Time is the loop's own clock in seconds (monotonic host time for a real
// loop; a manual clock that only advance() moves, for tests). wallNow() is the loop's wall
// clock: the system clock for a real loop, and for a manual clock a date the test chooses that
// moves with advance(). steadyNow() counts time asleep and never steps: seconds since boot for a
// real loop, the manual clock for a test loop. Every clock may be read from any thread.
//
// Will-terminate observers run once, on the loop, when the application quits normally (RunLoop
// runs them from requestQuit(); the window toolkit's backend from its about-to-quit signal).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/HostClock.hpp"

class MainLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  virtual ~MainLoop() = default;

  // Runs task on the loop, after the work already posted.
  virtual void post(Task task) = 0;
  // Runs task after delaySeconds, then every repeatSeconds when repeatSeconds > 0.
  // Returns an id for cancel(); never 0.
  virtual TimerId schedule(double delaySeconds, double repeatSeconds, Task task) = 0;
  // Stops a timer; safe from the timer's own callback and for ids that already fired.
  virtual void cancel(TimerId id) = 0;
  // The loop's clock, in seconds.
  virtual double now() const = 0;
  // True on the loop's own thread.
  virtual bool isLoopThread() const = 0;
  // The loop's wall clock (dates shown or stored: "lost since", undo windows, stamps).
  virtual std::chrono::system_clock::time_point wallNow() const { return std::chrono::system_clock::now(); }
  // The loop's steady clock in seconds: counts time asleep and is never stepped (seconds since
  // boot for a real loop; the manual clock for a test loop). For ages that must hold across a
  // wall-clock step and a sleep (the room-health record).
  virtual double steadyNow() const { return HostClock::bootNow(); }

  // Adds an observer of the application's normal quit. Any thread; observers are never removed.
  void addWillTerminateObserver(Task observer);
  // Runs every will-terminate observer once, in registration order; later calls do nothing.
  // Loop thread.
  void notifyWillTerminate();

  TimerId after(double delaySeconds, Task task) { return schedule(delaySeconds, 0, std::move(task)); }
  TimerId every(double intervalSeconds, Task task) {
    return schedule(intervalSeconds, intervalSeconds, std::move(task));
  }

  // The process's main queue. setMain() is called once at start-up (or by a test) before use.
  static MainLoop& main();
  static void setMain(MainLoop* loop);
  static bool hasMain();

 private:
  std::mutex observersMutex_;
  std::vector<Task> willTerminate_;
  bool terminated_ = false;
};
