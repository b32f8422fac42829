#include "nodeprog/ThreadPriority.hpp"

#include <pthread.h>
#include <sched.h>

namespace ThreadPriority {

bool enterRealTime(int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

}  // namespace ThreadPriority
