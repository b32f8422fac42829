#pragma once
// ChildProcess: a program the test starts, with its standard output readable line by line, and
// stopped (SIGTERM, then SIGKILL) when the object goes away.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with the test's environment plus `env`.
  explicit ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of output (without its line feed), or nothing when none came in time.
  std::optional<std::string> readLine(double timeoutSeconds);
  // Reads lines until one equals `line` or contains it; false when time ran out.
  bool waitForLine(const std::string& text, double timeoutSeconds);
  // Stops the process; returns after it ended.
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};
