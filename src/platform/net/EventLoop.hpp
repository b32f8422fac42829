#pragma once
// EventLoop: a serial queue on one thread of its own that also waits for file descriptors,
// built on epoll: posted jobs (woken through an eventfd), one-shot and repeating timers, and
// fd readiness handlers. The web remote's connections, listener and heartbeat all run on one.
// It is an Executor, so code that only needs "run this there" takes it or a SerialQueue.
//
// async(), sync(), after(), schedule(), cancel() and isCurrent() may be called from any thread.
// watch() and unwatch() run on the loop's own thread only. Jobs, timers and fd handlers run one
// at a time on the loop's thread; a handler removed by unwatch() is never called again.
// Destruction drops the timers and jobs not yet run and joins the thread; destroyed from one of
// its own jobs, it detaches the thread instead (which ends after that job).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Executor.hpp"

class EventLoop : public Executor {
 public:
  using TimerId = uint64_t;
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
  using FdHandler = std::function<void(uint32_t events)>;

  // label names the thread (cut to 15 bytes), e.g. "twk.remote".
  explicit EventLoop(std::string label);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const std::string& label() const { return label_; }

  void async(Task task) override;
  void sync(const Task& task) override;
  void after(double delaySeconds, Task task) override { schedule(delaySeconds, 0, std::move(task)); }
  bool isCurrent() const override;

  // Runs task delaySeconds from now, then every repeatSeconds when repeatSeconds > 0.
  // Returns an id for cancel(); never 0.
  TimerId schedule(double delaySeconds, double repeatSeconds, Task task);
  // Stops a timer; safe from its own task and for ids that already ran.
  void cancel(TimerId id);
  // How many timers wait to run (repeating ones included). Any thread.
  std::size_t timerCount() const;

  // Calls handler whenever fd is ready for any of events (level-triggered); a second watch of
  // the same fd replaces the handler and the events. Loop thread only. False when epoll refused.
  bool watch(int fd, uint32_t events, FdHandler handler);
  // Changes the events of a watched fd. Loop thread only.
  bool modify(int fd, uint32_t events);
  // Stops watching fd (before it is closed). Loop thread only.
  void unwatch(int fd);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};
