#include "platform/UnfairLock.hpp"

#include <cstdio>
#include <cstdlib>

UnfairLock::UnfairLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  if (pthread_mutex_init(&mutex_, &attr) != 0) {
    std::fputs("UnfairLock: pthread_mutex_init failed\n", stderr);
    std::abort();
  }
  pthread_mutexattr_destroy(&attr);
}

UnfairLock::~UnfairLock() { pthread_mutex_destroy(&mutex_); }

void UnfairLock::lock() { pthread_mutex_lock(&mutex_); }
void UnfairLock::unlock() { pthread_mutex_unlock(&mutex_); }
bool UnfairLock::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
