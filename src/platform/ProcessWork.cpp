#include "platform/ProcessWork.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace ProcessWork {

namespace {

struct Stops {
  std::mutex mutex;
  std::vector<std::function<void()>> pending;
  bool stopped = false;
};

// Never destroyed: a service may still register while static destructors run.
Stops& stops() {
  static auto* s = new Stops();
  return *s;
}

}  // namespace

void onStop(std::function<void()> stop) {
  auto& s = stops();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.stopped) {
      s.pending.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void stop() {
  auto& s = stops();
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopped = true;
    run.swap(s.pending);
  }
  // Outside the lock: a stop waits for tasks in flight, and such a task may start a service
  // (whose stop then runs at once).
  for (auto it = run.rbegin(); it != run.rend(); ++it) (*it)();
}

}  // namespace ProcessWork
