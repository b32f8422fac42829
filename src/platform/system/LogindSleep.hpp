#pragma once
// LogindSleep: the machine's sleep and wake, from logind over the system D-Bus. It follows
// org.freedesktop.login1.Manager's PrepareForSleep signal and holds a "delay" sleep inhibitor,
// so that the machine waits (up to logind's delay limit) until willSleep has run. The handlers
// run on the main loop; the inhibitor is released right after willSleep and taken again after
// didWake. The bus runs its own event-loop thread.
//
// start() and the destructor on the main thread.
#include <functional>
#include <memory>

class LogindSleep {
 public:
  // None when there is no system bus or no logind answers: sleep and wake are then not watched.
  static std::shared_ptr<LogindSleep> start(std::function<void()> willSleep, std::function<void()> didWake);
  ~LogindSleep();
  LogindSleep(const LogindSleep&) = delete;
  LogindSleep& operator=(const LogindSleep&) = delete;

  // True while a delay inhibitor is held. Main thread.
  bool holdsInhibitor() const;

  struct State;

 private:
  explicit LogindSleep(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};
