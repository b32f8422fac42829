// The single-instance hand-over between two processes of a probe program that share a private
// runtime and data folder: a later release copy yields (one lifecycle line, "activate" sent,
// exit 0); a test process or a development build keeps running; the lock dies with its holder
// even when the holder's child lives on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("PROBE_IDENTITY", "com.quillary.app", 1);
    unsetenv("ENGINE_TEST");
  }
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QUILLARY_INSTANCE_PROBE_EXE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = ChildProcess::start(argv, dir / name);
    EXPECT_GT(pid, 0);
    started.push_back(pid);
    return pid;
  }
  bool running(const std::string& name) { return ChildProcess::waitForText(dir / name, "running "); }
  // Waits for the process to end; its status.
  int finish(pid_t pid) {
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    return ChildProcess::waitExit(pid);
  }
  std::string lifecycleLog() { return ChildProcess::readText(dir / "data" / "Quillary" / "lifecycle.log"); }

  TempDir dir;
  std::vector<pid_t> started;
};

TEST_F(SingleInstanceTest, SecondReleaseCopyYieldsToTheFirstAndActivatesIt) {
  const pid_t first = start("first.out");
  ASSERT_TRUE(running("first.out"));
  const pid_t second = start("second.out");
  const int status = finish(second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ChildProcess::readText(dir / "second.out").find("running"), std::string::npos);
  EXPECT_TRUE(ChildProcess::waitForText(dir / "first.out", "activated"));

  const std::string log = lifecycleLog();
  const std::string expected = " single instance: pid " + std::to_string(second) + " yielded to running pid " +
                               std::to_string(first) + "\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(SingleInstanceTest, TestProcessOrDevelopmentBuildKeepsRunning) {
  start("first.out");
  ASSERT_TRUE(running("first.out"));
  setenv("ENGINE_TEST", "1", 1);
  start("test-mode.out");
  EXPECT_TRUE(running("test-mode.out"));
  unsetenv("ENGINE_TEST");
  unsetenv("PROBE_IDENTITY");
  start("dev-build.out");
  EXPECT_TRUE(running("dev-build.out"));
  EXPECT_EQ(lifecycleLog(), "");
}

TEST_F(SingleInstanceTest, ChildOfTheHolderDoesNotKeepTheLock) {
  const pid_t holder = start("holder.out", {"spawn"});
  ASSERT_TRUE(ChildProcess::waitForText(dir / "holder.out", "child "));
  const std::string out = ChildProcess::readText(dir / "holder.out");
  const pid_t child = pid_t(std::stol(out.substr(out.find("child ") + 6)));
  ::kill(holder, SIGKILL);
  finish(holder);
  start("after.out");
  EXPECT_TRUE(running("after.out")) << "the lock went with its holder";
  EXPECT_EQ(::kill(child, 0), 0) << "the child still runs";
  ::kill(child, SIGKILL);
}

}  // namespace
