#pragma once
// TimerQueue: the timers of a main-loop backend, ordered by deadline (equal deadlines in the
// order they were added). Not thread-safe: the backend holds its own lock around every call.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

class TimerQueue {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  // A timer due at `due`, repeating every `repeat` seconds when repeat > 0. Ids start at 1.
  TimerId add(double due, double repeat, Task task);
  // Forgets a timer; nothing for an unknown id.
  void cancel(TimerId id);
  // The earliest deadline, if any timer is queued.
  std::optional<double> nextDue() const;

  struct Due {
    double due;
    Task task;
  };
  // Takes the earliest timer due at or before limit. A repeating timer is queued again for its
  // next deadline before it is handed out, so its task may cancel it.
  std::optional<Due> popDue(double limit);

 private:
  struct Timer {
    double repeat;
    Task task;
  };
  using Key = std::tuple<double, uint64_t>;  // due, sequence

  std::map<Key, TimerId> queue_;
  std::unordered_map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
  uint64_t sequence_ = 0;
};
