#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "platform/Paths.hpp"
#include "platform/Spawn.hpp"
#include "support/TempDir.hpp"

namespace {

std::string readAll(const std::filesystem::path& file) {
  std::string text;
  Paths::readFile(file, text);
  return text;
}

// Starts the helper with its output going to a file; returns the pid.
pid_t startHelper(const std::filesystem::path& out, const std::string& mode) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  pid_t pid = platform::spawnProcess({QUILLARY_SIGNAL_HELPER_EXE, mode}, {fd, fd});
  ::close(fd);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

}  // namespace

TEST(SignalHub, SigintRunsItsHandlerOnTheMainLoopAndExitsThroughExitNow) {
  TempDir dir;
  auto out = dir / "out.txt";
  pid_t pid = startHelper(out, "signal");
  ASSERT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (readAll(out).find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(readAll(out).find("ready"), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = waitExit(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readAll(out), "ready\nsignal 2 on loop: yes\nlast line\nflusher ran\n");
}

TEST(SignalHub, SpawnedChildGetsAnEmptyMaskAndEndsOnSigterm) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous);  // what the application's threads carry
  pid_t pid = platform::spawnProcess({"sleep", "30"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = waitExit(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(platform::spawnProcess({"/nonexistent/quillary-program"}), -1);
}

TEST(ExitNow, FlushesBufferedOutputAndFlushersBeforeEnding) {
  TempDir dir;
  auto out = dir / "out.txt";
  pid_t pid = startHelper(out, "exit");
  ASSERT_GT(pid, 0);
  int status = waitExit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readAll(out), "buffered line\nflusher ran\n");
}
