#include "platform/TimerQueue.hpp"

TimerQueue::TimerId TimerQueue::add(double due, double repeat, Task task) {
  TimerId id = nextId_++;
  timers_[id] = Timer{repeat > 0 ? repeat : 0, std::move(task)};
  queue_.emplace(Key{due, sequence_++}, id);
  return id;
}

void TimerQueue::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  for (auto q = queue_.begin(); q != queue_.end(); ++q) {
    if (q->second == id) {
      queue_.erase(q);
      break;
    }
  }
  timers_.erase(it);
}

std::optional<double> TimerQueue::nextDue() const {
  if (queue_.empty()) return std::nullopt;
  return std::get<0>(queue_.begin()->first);
}

std::optional<TimerQueue::Due> TimerQueue::popDue(double limit) {
  if (queue_.empty() || std::get<0>(queue_.begin()->first) > limit) return std::nullopt;
  auto entry = queue_.begin();
  double due = std::get<0>(entry->first);
  TimerId id = entry->second;
  queue_.erase(entry);
  Timer& timer = timers_[id];
  if (timer.repeat > 0) {
    queue_.emplace(Key{due + timer.repeat, sequence_++}, id);
    return Due{due, timer.task};
  }
  Due out{due, std::move(timer.task)};
  timers_.erase(id);
  return out;
}
