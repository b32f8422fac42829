/*
 * Runs a helper program in its two modes, and a plain sleep, as real child processes, because how
 * a process ends can only be judged from outside it. Each test then reads the wait status, and the
 * helper's tests also compare everything it printed to a temporary file.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/Spawn.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

using ChildProcess::readText;
using ChildProcess::waitExit;

TEST(SignalHub, SigintRunsItsHandlerOnTheMainLoopAndExitsThroughExitNow) {
  TempDir dir;
  auto out = dir / "out.txt";
  pid_t pid = ChildProcess::start({QUILLARY_SIGNAL_HELPER_EXE, "signal"}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ChildProcess::waitForText(out, "ready"));
  // Sent only after "ready" has appeared: a SIGINT that arrives before a handler is installed ends
  // a process by default.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = waitExit(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readText(out), "ready\nsignal 2 on loop: yes\nlast line\nflusher ran\n");
}

TEST(SignalHub, SpawnedChildGetsAnEmptyMaskAndEndsOnSigterm) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous);  // what the application's threads carry
  // A child inherits the signal mask of the thread that starts it, so without a reset SIGTERM
  // would stay pending and sleep would end normally after 30 s.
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
  pid_t pid = ChildProcess::start({QUILLARY_SIGNAL_HELPER_EXE, "exit"}, out);
  ASSERT_GT(pid, 0);
  int status = waitExit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readText(out), "buffered line\nflusher ran\n");
}
