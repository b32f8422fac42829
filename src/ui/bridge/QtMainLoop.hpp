#pragma once
// ui/bridge: where the window meets Qt and the desktop: the main loop, strings, images and colours
// in Qt's types, the store's signal on the GUI thread, the appearance, the desktop services and
// the window's presence.
//
// QtMainLoop: the main queue on Qt's event loop, for the window. It is made on the GUI thread
// after the QApplication, and that thread is its loop thread.
//
// post() and cancel() (and schedule()) are safe from any thread; the work always runs on the
// GUI thread, in posting order, through Qt's event queue. Timers live in the backend's own
// deadline-ordered queue; with the host clock one precise QTimer wakes the loop for the earliest.
//
// Manual clock (tests): now(), steadyNow() and wallNow() are the test's clock and only advance()
// moves it; advance() fires the due timers in deadline order, each at its own time, while
// posted work still runs through Qt's queue (drain() and advance() process it), so painting, store
// deliveries and timers interleave as they do in the application.
//
// The will-terminate observers run once from QCoreApplication::aboutToQuit, which Qt emits
// when exec() returns after a quit.
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/MainLoop.hpp"
#include "platform/TimerQueue.hpp"

class QtMainLoop final : public QObject, public MainLoop {
 public:
  enum class ClockKind { host, manual };

  explicit QtMainLoop(ClockKind clock = ClockKind::host);
  ~QtMainLoop() override;

  void post(Task task) override;
  TimerId schedule(double delaySeconds, double repeatSeconds, Task task) override;
  void cancel(TimerId id) override;
  double now() const override;
  bool isLoopThread() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  double steadyNow() const override;

  // Manual clock only: the wall clock reads `date` now and moves with advance() from there.
  void setWallClock(std::chrono::system_clock::time_point date);
  // Runs the posted work (also what that work posts) and the timers due now; returns how many
  // tasks ran. GUI thread.
  int drain();
  // Manual clock only: moves time forward, firing timers in deadline order as time passes and
  // running posted work between them. GUI thread.
  void advance(double seconds);

 protected:
  bool event(QEvent* event) override;

 private:
  // Runs the timers due at or before limit, one at a time, posted work in between.
  void fireDue(double limit);
  void rearm();
  int processPosted();

  ClockKind clock_;
  std::thread::id loopThread_;
  mutable std::mutex mutex_;
  TimerQueue timers_;
  double manualNow_ = 0;
  std::chrono::system_clock::time_point manualWallOrigin_{std::chrono::seconds(1741370651)};
  double origin_ = 0;
  QTimer wake_;
  std::atomic<int> ran_{0};
  std::atomic<unsigned> handoff_{0};  // see post()
};
