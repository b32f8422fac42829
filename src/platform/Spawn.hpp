#pragma once
// Starting child processes. The parent blocks SIGTERM and SIGINT (SignalHub), and a blocked
// mask survives exec: every child we start goes through spawnProcess(), which gives it an
// empty signal mask and default dispositions for those two signals, so it can be ended.
//
// Any thread.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  // When >= 0, the child's standard output and error go to these descriptors.
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts argv[0] (looked up in PATH when it has no slash) with argv. Returns the child's pid,
// or -1 with errno set when it could not start.
pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace platform
