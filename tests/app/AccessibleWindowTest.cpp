// The window as a screen reader and a keyboard meet it: the real program on an X display of the
// test's own (Xvfb), with its own session bus and accessibility bus (at-spi-bus-launcher), walked
// and operated through AT-SPI (libatspi, as Orca reads it) and typed at with xdotool. The
// scenarios are in accessible_window.py beside this file; each checks what the program does
// through its phone API's /state as well as what the tree says.
//
// The suite shares one program and runs in order (it changes the program's state); it runs
// under its own CTest entry, app.AccessibleWindow (label "desktop"). A missing tool fails and
// names its Debian package (scripts/deps.sh installs them).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kScenarios = fs::path(QUILLARY_SOURCE_DIR) / "tests/app/accessible_window.py";

bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Whether a child is still running (a child that died stays a zombie until reaped: kill(pid, 0)
// would still find it).
bool running(pid_t pid) {
  const std::string stat = ChildProcess::readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Everything the program runs on, made once for the suite.
struct Desk {
  TempDir home{"qy-a11y"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::optional<TestProgram> xvfb;
  std::string display;
  std::optional<PrivateSessionBus> bus;
  std::optional<TestProgram> atspi;
  std::optional<TestProgram> program;
  fs::path programOut;

  void set(const std::string& name, const std::string& value) { env.push_back(std::make_unique<ScopedEnv>(name, value)); }

  // The display Xvfb chose, once it has written it.
  bool startDisplay() {
    xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = xvfb->output();
      const auto end = out.find('\n');
      if (end != std::string::npos) {
        display = ":" + out.substr(0, end);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string start() {
    for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/bin/Xvfb", "xvfb"},
             {"/usr/libexec/at-spi-bus-launcher", "at-spi2-core"},
             {"/usr/bin/xdotool", "xdotool"},
             {"/usr/bin/python3", "python3"}}) {
      if (!haveProgram(program)) return program + " is missing: install the Debian package " + package + " (scripts/deps.sh)";
    }
    if (std::system("/usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1") != 0) {
      return "python3 cannot import pyatspi: install the Debian package python3-pyatspi (scripts/deps.sh)";
    }
    for (const char* folder : {"runtime", "config", "support", "data", "cache"}) fs::create_directories(home / folder);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    set("HOME", home.path().string());
    set("XDG_RUNTIME_DIR", (home / "runtime").string());
    set("XDG_CACHE_HOME", (home / "cache").string());
    set("XDG_DATA_HOME", (home / "data").string());
    set("QUILLARY_CONFIG_DIR", (home / "config").string());
    set("QUILLARY_SUPPORT_DIR", (home / "support").string());
    if (!startDisplay()) return "Xvfb did not start: " + xvfb->output();
    set("DISPLAY", display);
    set("WAYLAND_DISPLAY", "");
    bus.emplace();
    if (bus->address().empty()) return "no session bus";
    atspi.emplace(std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // The program: simulated audio, the phone API on a free port, Qt's bridge on whatever runs.
    set("QUILLARY_AUDIO", "sim");
    set("QUILLARY_REMOTE_PORT", "0");
    set("QT_QPA_PLATFORM", "xcb");
    set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    program.emplace(std::vector<std::string>{QUILLARY_EXE});
    if (!program->waitFor("Phone remote: http", 120)) return "the program did not start: " + program->output();
    return {};
  }
};

Desk* desk = nullptr;
std::string deskFault;

// Runs one scenario against the program; its output, and whether it passed.
std::pair<bool, std::string> scenario(const std::string& name) {
  TempDir dir("qy-a11y-run");
  const fs::path out = dir / "out.txt";
  // The program's output file is where the scenario reads the phone link.
  const fs::path programLog = dir / "program.txt";
  {
    std::FILE* f = std::fopen(programLog.c_str(), "w");
    const std::string text = desk->program->output();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const pid_t pid = ChildProcess::start(
      {"/usr/bin/python3", kScenarios.string(), name, std::to_string(desk->program->pid()), programLog.string()}, out);
  if (pid <= 0) return {false, "cannot run python3"};
  const int status = ChildProcess::waitExit(pid);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ChildProcess::readText(out)};
}

class DISABLED_AccessibleWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    desk = new Desk;
    deskFault = desk->start();
  }
  static void TearDownTestSuite() {
    delete desk;
    desk = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(deskFault.empty()) << deskFault;
    ASSERT_TRUE(running(desk->program->pid())) << "the program is gone: " << desk->program->output();
  }
  void run(const std::string& name) {
    const auto [passed, output] = scenario(name);
    EXPECT_TRUE(passed) << output << "\n--- the program's output:\n" << desk->program->output();
    EXPECT_TRUE(running(desk->program->pid())) << "the program died: " << desk->program->output();
  }
};

}  // namespace

// One GetAll on an accessible object (Qt 6.4.2's adaptor read past its arguments and crashed):
// the program answers and lives.
TEST_F(DISABLED_AccessibleWindow, APropertiesGetAllLeavesTheProgramAlive) { run("getall"); }

// Every control of each mode and of the Setup sheet: role, name, a press or a settable value, the
// spoken value, focusable.
TEST_F(DISABLED_AccessibleWindow, EveryControlHasItsRoleNameActionAndSpokenValue) { run("table"); }

// Presses through AT-SPI do what a click does, as the phone API's /state tells.
TEST_F(DISABLED_AccessibleWindow, PressesAndValuesChangeWhatTheArrayDoes) { run("presses"); }

// Tab's order, Space on Start, a mode switch's focus and the arrows on what is shown.
TEST_F(DISABLED_AccessibleWindow, TheKeyboardReachesAndOperatesTheControls) { run("keyboard"); }
