#pragma once
// Helpers for tests that start a program of their own: output to a file, a wait for a text in
// it, and the exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.hpp"
#include "platform/Spawn.hpp"

namespace ChildProcess {

inline std::string readText(const std::filesystem::path& file) {
  std::string text;
  Paths::readFile(file, text);
  return text;
}

// Starts argv with standard output going to out and standard error to err, or to out too when
// err is not given (files created anew); the pid, or -1.
inline pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& out,
                   const std::filesystem::path& err = {}) {
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(outFd, 0);
  const int errFd = err.empty() ? outFd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(errFd, 0);
  pid_t pid = platform::spawnProcess(argv, {outFd, errFd});
  ::close(outFd);
  if (errFd != outFd) ::close(errFd);
  return pid;
}

// Waits (generously) until out holds text; true when it does.
inline bool waitForText(const std::filesystem::path& out, const std::string& text, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (readText(out).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The child's wait status.
inline int waitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

}  // namespace ChildProcess
