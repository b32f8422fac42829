#pragma once
// What the kernel counts for the sender bench's threads: which threads send, their time on a
// processor and their wakes, and the system calls each one enters.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sender_bench {

// The sending threads of this process: those whose name starts with namePrefix.
std::vector<int> threadIds(const std::string& namePrefix);

// What the kernel counted for a set of threads: time on a processor (s, from schedstat, in ns)
// and voluntary context switches (each sleep of a sending thread ends in one wake).
struct ThreadUse {
  double cpuSeconds = 0;
  double wakes = 0;
};
ThreadUse threadUse(const std::vector<int>& ids);

// The id of the raw_syscalls:sys_enter trace point: read where the trace file system is mounted,
// else from a child process that mounts it in a private mount namespace of its own (the mount
// goes with the child). −1, with the reason in `why`, where neither is possible.
int syscallTracepointId(std::string& why);

// Counts the system calls a thread enters (the raw_syscalls:sys_enter trace point); none when
// the kernel does not let this process count them (the reason in why()).
class SyscallCounter {
 public:
  explicit SyscallCounter(int tid);
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  std::optional<double> count() const {
    uint64_t n = 0;
    if (fd_ < 0 || ::read(fd_, &n, sizeof n) != ssize_t(sizeof n)) return std::nullopt;
    return double(n);
  }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

}  // namespace sender_bench
