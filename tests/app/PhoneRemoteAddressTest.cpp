// The program on a computer whose only address is loopback (a network namespace of the test's
// own), without a display: the terminal says the phone remote waits for a network address and
// the program keeps running, as --help says; once the computer has an address the link follows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A network namespace with loopback alone, removed with this object.
struct LoopbackOnly {
  std::string name = "qy-loopback-" + std::to_string(::getpid());
  bool made = run("ip netns add " + name) == 0 && run("ip -n " + name + " link set lo up") == 0;
  ~LoopbackOnly() { run("ip netns del " + name); }
};

}  // namespace

TEST(PhoneRemoteAddress, WaitsForAnAddressKeepsRunningAndPrintsTheLinkOnceThereIsOne) {
  LoopbackOnly network;
  if (!network.made) GTEST_SKIP() << "no network namespace could be made (it needs CAP_SYS_ADMIN and CAP_NET_ADMIN)";
  TempDir dir("qy-remote-address");
  const fs::path home = dir / "home";
  fs::create_directories(home / "runtime");
  ScopedEnv support("QUILLARY_SUPPORT_DIR", (home / "support").string());
  ScopedEnv config("QUILLARY_CONFIG_DIR", (home / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  ScopedEnv audio("QUILLARY_AUDIO", "sim");
  ScopedEnv port("QUILLARY_REMOTE_PORT", "0");
  ScopedEnv display("DISPLAY", "");
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  const fs::path out = dir / "out.txt";
  const pid_t pid = ChildProcess::start({"ip", "netns", "exec", network.name, QUILLARY_EXE}, out);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ChildProcess::waitForText(out, "Phone remote: waiting for a network address", 120))
      << ChildProcess::readText(out);
  // It keeps running: the phone remote listens and will be reachable.
  EXPECT_TRUE(ChildProcess::waitForText(out, "Ctrl-C stops it.", 60)) << ChildProcess::readText(out);
  EXPECT_EQ(ChildProcess::readText(out).find("It ends."), std::string::npos) << ChildProcess::readText(out);

  // The computer gets an address (inside the test's own namespace).
  const std::string in = "ip -n " + network.name + " ";
  ASSERT_EQ(run(in + "link add qy0 type veth peer name qy1"), 0);
  ASSERT_EQ(run(in + "addr add 192.168.77.2/24 dev qy0"), 0);
  ASSERT_EQ(run(in + "link set qy1 up"), 0);
  ASSERT_EQ(run(in + "link set qy0 up"), 0);
  EXPECT_TRUE(ChildProcess::waitForText(out, "Phone remote: http://192.168.77.2:", 60)) << ChildProcess::readText(out);

  ::kill(pid, SIGTERM);
  const int status = ChildProcess::waitExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
