/*
 * Reads per-thread figures from /proc and counts system calls through a perf event on a kernel
 * trace point. Thread ids found by name feed both the usage sums and the counters. A counter first
 * needs the trace point's id, which is looked up once per process and cached, failure included.
 * The figures are running totals, so an interval is the difference of two readings.
 */
#include "SenderThreadCounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sender_bench {

std::vector<int> threadIds(const std::string& namePrefix) {
  std::vector<int> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    // The kernel keeps at most 15 characters of a thread name, so a longer prefix matches nothing.
    if (comm.rfind(namePrefix, 0) == 0) ids.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return ids;
}

ThreadUse threadUse(const std::vector<int>& ids) {
  ThreadUse use;
  for (int id : ids) {
    const std::string base = "/proc/self/task/" + std::to_string(id);
    // Stays 0 if the thread has already gone, so it adds nothing to the sum.
    double ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    use.cpuSeconds += ns / 1e9;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      // Matching at the line's start leaves out "nonvoluntary_ctxt_switches:"; 24 is the length of
      // the label.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wakes += std::atof(line.c_str() + 24);
    }
  }
  return use;
}

int syscallTracepointId(std::string& why) {
  // -2 means not looked up yet, -1 looked up and not found.
  static int id = -2;
  static std::string reason;
  if (id != -2) {
    why = reason;
    return id;
  }
  id = -1;
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream(path) >> id;
    if (id >= 0) return id;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    reason = "no pipe";
    why = reason;
    return id;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    int found = -1;
    // The new namespace's mounts are made private first; otherwise the tracefs mount could
    // propagate back to the parent's.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0) {
      const int f = ::open("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", O_RDONLY);
      char text[16] = {};
      if (f >= 0 && ::read(f, text, sizeof text - 1) > 0) {
        found = 0;
        // Parsed by hand to stay off the C library: "348" goes 3, 34, 348.
        for (const char* c = text; *c >= '0' && *c <= '9'; ++c) found = found * 10 + (*c - '0');
      }
    }
    (void)!::write(fds[1], &found, sizeof found);
    ::_exit(0);
  }
  ::close(fds[1]);
  int found = -1;
  // The parent's write end is closed by now, so a child that died without writing gives end of
  // file rather than a hang, and id stays -1.
  if (child > 0 && ::read(fds[0], &found, sizeof found) == ssize_t(sizeof found)) id = found;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (id < 0) reason = "no trace file system, and this process may not mount one in a mount namespace of its own";
  why = reason;
  return id;
}

SyscallCounter::SyscallCounter(int tid) {
  const int id = syscallTracepointId(why_);
  if (id < 0) return;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = uint64_t(id);
  attr.disabled = 0;
  // Follows this one thread on any processor, counting from the moment it opens.
  fd_ = int(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd_ < 0) why_ = std::string("perf_event_open refused: ") + std::strerror(errno);
}

}  // namespace sender_bench
