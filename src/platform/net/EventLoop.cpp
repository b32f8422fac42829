#include "platform/net/EventLoop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/SerialQueue.hpp"

using Clock = std::chrono::steady_clock;

struct EventLoop::State {
  int epollFd = -1;
  int wakeFd = -1;
  std::thread::id threadId;

  std::mutex mutex;  // guards everything below it
  std::deque<Task> ready;
  struct Timer {
    Clock::time_point due;
    double repeat = 0;
    std::shared_ptr<Task> task;
  };
  std::map<TimerId, Timer> timers;
  std::multimap<Clock::time_point, TimerId> deadlines;
  TimerId nextTimer = 1;
  bool stopping = false;

  // Loop thread only: the handler of each watched fd, with a generation so that events already
  // fetched for an fd that was unwatched (and perhaps watched again) are dropped.
  struct Watch {
    uint64_t generation = 0;
    std::shared_ptr<FdHandler> handler;
  };
  std::unordered_map<int, Watch> watches;
  uint64_t nextGeneration = 1;

  ~State() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
};

namespace {
Clock::time_point dueIn(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
uint64_t packEvent(int fd, uint64_t generation) { return (generation << 32) | static_cast<uint32_t>(fd); }
}  // namespace

EventLoop::EventLoop(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  state_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // generation 0 is the wake fd
  ::epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, state_->wakeFd, &ev);
  std::mutex startMutex;
  std::condition_variable started;
  bool haveId = false;
  thread_ = std::thread([state = state_, name = label_, &startMutex, &started, &haveId] {
    setCurrentThreadName(name);
    {
      // Notified under the lock: the constructor's frame (which owns these) cannot end before.
      std::lock_guard<std::mutex> lock(startMutex);
      state->threadId = std::this_thread::get_id();
      haveId = true;
      started.notify_one();
    }
    run(state);
  });
  std::unique_lock<std::mutex> lock(startMutex);
  started.wait(lock, [&] { return haveId; });
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool EventLoop::isCurrent() const { return std::this_thread::get_id() == state_->threadId; }

void EventLoop::async(Task task) {
  // Woken under the lock: a job that destroys the loop cannot run before this call is done.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopping) return;
  state_->ready.push_back(std::move(task));
  state_->wake();
}

void EventLoop::sync(const Task& task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;  // a stopped loop would never run it
  }
  syncByWaiting(task);
}

EventLoop::TimerId EventLoop::schedule(double delaySeconds, double repeatSeconds, Task task) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id = state_->nextTimer++;
    State::Timer timer;
    timer.due = dueIn(delaySeconds);
    timer.repeat = repeatSeconds > 0 ? repeatSeconds : 0;
    timer.task = std::make_shared<Task>(std::move(task));
    state_->deadlines.emplace(timer.due, id);
    state_->timers.emplace(id, std::move(timer));
    state_->wake();
  }
  return id;
}

void EventLoop::cancel(TimerId id) {
  std::shared_ptr<Task> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->timers.find(id);
  if (it == state_->timers.end()) return;
  auto range = state_->deadlines.equal_range(it->second.due);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      state_->deadlines.erase(d);
      break;
    }
  }
  dropped = std::move(it->second.task);
  state_->timers.erase(it);
}

std::size_t EventLoop::timerCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->timers.size();
}

bool EventLoop::watch(int fd, uint32_t events, FdHandler handler) {
  State& st = *state_;
  auto existing = st.watches.find(fd);
  epoll_event ev{};
  ev.events = events;
  if (existing != st.watches.end()) {
    ev.data.u64 = packEvent(fd, existing->second.generation);
    if (::epoll_ctl(st.epollFd, EPOLL_CTL_MOD, fd, &ev) == 0) {
      existing->second.handler = std::make_shared<FdHandler>(std::move(handler));
      return true;
    }
    // The fd was closed (and its number reused) without an unwatch: watch it afresh.
    st.watches.erase(existing);
  }
  uint64_t generation = st.nextGeneration++ & 0xFFFFFFFFu;
  if (generation == 0) generation = st.nextGeneration++ & 0xFFFFFFFFu;
  ev.data.u64 = packEvent(fd, generation);
  if (::epoll_ctl(st.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  st.watches[fd] = State::Watch{generation, std::make_shared<FdHandler>(std::move(handler))};
  return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
  State& st = *state_;
  auto it = st.watches.find(fd);
  if (it == st.watches.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = packEvent(fd, it->second.generation);
  return ::epoll_ctl(st.epollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::unwatch(int fd) {
  State& st = *state_;
  auto it = st.watches.find(fd);
  if (it == st.watches.end()) return;
  ::epoll_ctl(st.epollFd, EPOLL_CTL_DEL, fd, nullptr);
  st.watches.erase(it);
}

void EventLoop::run(const std::shared_ptr<State>& state) {
  State& st = *state;
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  for (;;) {
    // Due timers and posted jobs, in that order, each outside the lock.
    int timeoutMs = -1;
    {
      std::unique_lock<std::mutex> lock(st.mutex);
      if (st.stopping) break;
      const auto now = Clock::now();
      std::vector<TimerId> due;
      while (!st.deadlines.empty() && st.deadlines.begin()->first <= now) {
        const TimerId id = st.deadlines.begin()->second;
        st.deadlines.erase(st.deadlines.begin());
        auto it = st.timers.find(id);
        if (it == st.timers.end()) continue;
        due.push_back(id);
        if (it->second.repeat > 0) {
          it->second.due = dueIn(it->second.repeat);
          st.deadlines.emplace(it->second.due, id);
        }
      }
      std::deque<Task> jobs;
      jobs.swap(st.ready);
      // Each due timer runs unless an earlier task of this turn cancelled it.
      for (const TimerId id : due) {
        auto it = st.timers.find(id);
        if (it == st.timers.end()) continue;
        std::shared_ptr<Task> task = it->second.task;
        if (it->second.repeat <= 0) st.timers.erase(it);
        lock.unlock();
        if (*task) (*task)();
        task.reset();
        lock.lock();
      }
      lock.unlock();
      for (auto& job : jobs) {
        job();
        job = nullptr;  // released before the next job runs
      }
      lock.lock();
      if (st.stopping) break;
      if (!st.ready.empty()) {
        timeoutMs = 0;
      } else if (!st.deadlines.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(st.deadlines.begin()->first - Clock::now());
        timeoutMs = wait.count() < 0 ? 0 : static_cast<int>(std::min<long long>(wait.count(), 60000));
      }
    }
    const int n = ::epoll_wait(st.epollFd, events, kMaxEvents, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == 0) {
        uint64_t count = 0;
        ssize_t r = ::read(st.wakeFd, &count, sizeof count);
        (void)r;
        continue;
      }
      const int fd = static_cast<int>(static_cast<uint32_t>(data));
      auto it = st.watches.find(fd);
      if (it == st.watches.end() || it->second.generation != (data >> 32)) continue;
      std::shared_ptr<FdHandler> handler = it->second.handler;  // survives an unwatch inside
      (*handler)(events[i].events);
    }
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      if (st.stopping) break;
    }
  }
  // Drop what never ran, outside the lock (tasks may hold objects whose destructors post).
  std::deque<Task> jobs;
  std::map<TimerId, State::Timer> timers;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    jobs.swap(st.ready);
    timers.swap(st.timers);
    st.deadlines.clear();
  }
  st.watches.clear();
}
