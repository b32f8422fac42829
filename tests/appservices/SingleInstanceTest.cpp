// The single-instance hand-over between two processes of a probe program that share a private
// runtime and data folder: a later copy yields (one lifecycle line, one terminal line,
// "activate" sent, exit 0), a development build on a key of its own; a test process keeps
// running; the lock dies with its holder even when the holder's child lives on.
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
  // One terminal line, and the probe's own start never came.
  EXPECT_EQ(ChildProcess::readText(dir / "second.out"), "Quillary is already running (pid " + std::to_string(first) +
                                                            "): brought its window forward. This copy ends.\n");
  EXPECT_TRUE(ChildProcess::waitForText(dir / "first.out", "activated"));

  const std::string log = lifecycleLog();
  const std::string expected = " single instance: pid " + std::to_string(second) + " yielded to running pid " +
                               std::to_string(first) + "\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(SingleInstanceTest, TestProcessKeepsRunning) {
  start("first.out");
  ASSERT_TRUE(running("first.out"));
  setenv("ENGINE_TEST", "1", 1);
  start("test-mode.out");
  EXPECT_TRUE(running("test-mode.out"));
  unsetenv("ENGINE_TEST");
  EXPECT_EQ(lifecycleLog(), "");
}

// A development build (no identifier) guards on its own key: it yields to another development
// copy, never to a release copy, and finds the runtime folder even without XDG_RUNTIME_DIR.
TEST_F(SingleInstanceTest, DevelopmentBuildYieldsToADevelopmentCopyOnly) {
  struct Case {
    const char* name;
    bool withRuntimeDir;
  };
  for (const Case& c : {Case{"runtime folder given", true}, Case{"no runtime folder", false}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.withRuntimeDir ? "given" : "none";
    setenv("XDG_DATA_HOME", (dir / ("data-" + tag)).c_str(), 1);
    if (!c.withRuntimeDir) unsetenv("XDG_RUNTIME_DIR");
    setenv("PROBE_IDENTITY", "com.quillary.app", 1);
    start("release-" + tag + ".out");
    ASSERT_TRUE(running("release-" + tag + ".out"));
    unsetenv("PROBE_IDENTITY");
    const pid_t first = start("dev-" + tag + ".out");
    ASSERT_TRUE(running("dev-" + tag + ".out")) << "a development copy beside a release copy runs";
    const pid_t second = start("dev-second-" + tag + ".out");
    const int status = finish(second);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ChildProcess::readText(dir / ("dev-second-" + tag + ".out")),
              "Quillary is already running (pid " + std::to_string(first) +
                  "): brought its window forward. This copy ends.\n");
    EXPECT_TRUE(ChildProcess::waitForText(dir / ("dev-" + tag + ".out"), "activated"));
    const std::string log = ChildProcess::readText(dir / ("data-" + tag) / "Quillary" / "lifecycle.log");
    EXPECT_NE(log.find(" yielded to running pid " + std::to_string(first) + "\n"), std::string::npos) << log;
    if (!c.withRuntimeDir) {
      EXPECT_TRUE(std::filesystem::exists(dir / ("data-" + tag) / "Quillary" / "runtime" / "quillary" /
                                          "quillary-development" / "instance.lock"));
    }
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  }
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
