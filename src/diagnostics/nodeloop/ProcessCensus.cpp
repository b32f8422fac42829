/*
 * Takes a snapshot of the process from the kernel: threadCensus() walks the task directory and
 * sorts each thread by name and scheduling policy, and cpuSeconds() adds up user and system time.
 */
#include "diagnostics/nodeloop/ProcessCensus.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "nodes/send/Sender.hpp"

#ifndef SCHED_DEADLINE
#define SCHED_DEADLINE 6
#endif

namespace ProcessCensus {

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool isSenderThreadName(std::string_view name) { return name.rfind(NetNodeSender::kThreadNamePrefix, 0) == 0; }
bool isHubThreadName(std::string_view name) { return name == NetNodeSender::kHubThreadName; }
bool isRealTimePolicy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE; }

Census threadCensus() {
  Census c;
  DIR* dir = ::opendir("/proc/self/task");
  // An unreadable directory gives a census of zeros.
  if (!dir) return c;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ++c.total;
    const pid_t tid = pid_t(std::atoi(e->d_name));
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) {
      if (isSenderThreadName(name)) ++c.sender;
      if (isHubThreadName(name)) ++c.hub;
    }
    // A thread that ended since the listing gives a negative value here and is not counted as real
    // time, though it stays in the total.
    const int policy = ::sched_getscheduler(tid);
    if (policy >= 0 && isRealTimePolicy(policy)) ++c.rt;
  }
  ::closedir(dir);
  return c;
}

double cpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
         double(u.ru_stime.tv_usec) / 1e6;
}

}  // namespace ProcessCensus
