#pragma once
// UnfairLock: the short lock of every real-time hand-over (plan lock, anchor locks, sender
// locks). A priority-inheriting pthread mutex: uncontended lock and unlock are a user-space
// compare-and-swap with no system call and no allocation; when a real-time thread waits for a
// normal-priority holder, the holder is boosted instead of being starved. It never spins and
// yields (a SCHED_FIFO thread that yields does not let a lower-priority holder run).
//
// Hold it for a few instructions only. Real-time callers prefer tryLock() and keep their
// previous value when it fails. Any thread may call every method.
#include <pthread.h>

class UnfairLock {
 public:
  UnfairLock();
  ~UnfairLock();
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock();
  void unlock();
  bool tryLock();

  // BasicLockable / Lockable spelling, so std::lock_guard and std::unique_lock work.
  bool try_lock() { return tryLock(); }

  // Runs body with the lock held and returns what it returns.
  template <typename F>
  auto withLock(F&& body) {
    struct Guard {
      UnfairLock& l;
      ~Guard() { l.unlock(); }
    } guard{(lock(), *this)};
    return body();
  }

 private:
  pthread_mutex_t mutex_;
};
