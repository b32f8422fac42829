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
  // When true, standard input, and output and error where none is given above, are /dev/null.
  bool nullStdio = false;
  // When >= 0, this descriptor (3 itself or another) becomes the child's descriptor 3, and every
  // descriptor above 3 is closed in the child.
  int fd3 = -1;
  // The child starts a session of its own: a terminal's Ctrl-C or a kill of our process group
  // is not for it.
  bool newSession = false;
};

// Starts argv[0] (looked up in PATH when it has no slash) with argv. Returns the child's pid,
// or -1 with errno set when it could not start.
pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace platform
