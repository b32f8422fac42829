// The window's Quit while background work is busy: a node probe waiting on a node that never
// answers and the return receiver refreshing its sources on the utility pool. The process ends
// with status 0 through the same exit as SIGTERM, the lifecycle log records the clean end, and
// (in a sanitizer tree) no sanitizer reports on the way out: static destructors would otherwise
// run under the probe's and the pool's threads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "model/LifecycleNote.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(WindowQuit, QuitActionWithBusyProbeAndReceiverEndsCleanly) {
  TempDir dir;
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The child inherits this process's settings and support folders (the test main's scratch).
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QUILLARY_AUDIO", "sim", 1);
  setenv("QUILLARY_REMOTE_PORT", "0", 1);
  setenv("QUILLARY_RETURN_PORT", "0", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

  const fs::path out = dir / "out.txt";
  const pid_t pid = ChildProcess::start({QUILLARY_WINDOW_QUIT_HELPER_EXE}, out);
  ASSERT_GT(pid, 0);
  const int status = ChildProcess::waitExit(pid);
  const std::string text = ChildProcess::readText(out);

  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("quitting"), std::string::npos) << text;
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(text.find(report), std::string::npos) << text;
  }
  const std::string log = ChildProcess::readText(LifecycleNote::fileURL());
  EXPECT_NE(log.find("launched pid " + std::to_string(pid)), std::string::npos) << log;
  EXPECT_NE(log.find("clean terminate"), std::string::npos) << log;
}

}  // namespace
