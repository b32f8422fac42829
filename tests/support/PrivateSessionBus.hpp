#pragma once
// PrivateSessionBus: a D-Bus session bus of the test's own (dbus-daemon --session), never the
// machine's. The daemon runs with HOME and every XDG folder in a temporary folder; while the
// object lives, DBUS_SESSION_BUS_ADDRESS in the test process names it. The daemon is stopped
// and the variable restored when the object goes away.
//
// TestProgram: a program a test runs for a while (a fake player, a stream), its standard output
// and error in a file of its own, stopped (SIGTERM, then SIGKILL) when the object goes away.
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

// The fake MPRIS player program built beside the tests (tests/players), for test targets that
// define its path.
inline const char* fakeMprisPlayerProgram() {
#ifdef QUILLARY_FAKE_MPRIS_PLAYER
  return QUILLARY_FAKE_MPRIS_PLAYER;
#else
  return "fake_mpris_player";
#endif
}

class TestProgram {
 public:
  explicit TestProgram(const std::vector<std::string>& argv);
  ~TestProgram() { stop(); }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits (generously) until the output holds text.
  bool waitFor(const std::string& text, double seconds = 20) const {
    return ChildProcess::waitForText(out_, text, seconds);
  }
  std::string output() const { return ChildProcess::readText(out_); }
  void stop();

 private:
  TempDir dir_{"quillary-program"};
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// While it lives, DBUS_SYSTEM_BUS_ADDRESS names the given bus (a test's own), so code that opens
// the system bus reaches it; the variable is restored when it goes away.
class SystemBusRedirect {
 public:
  explicit SystemBusRedirect(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusRedirect() {
    if (previous_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  SystemBusRedirect(const SystemBusRedirect&) = delete;
  SystemBusRedirect& operator=(const SystemBusRedirect&) = delete;

 private:
  std::optional<std::string> previous_;
};

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"quillary-dbus"};
  std::optional<TestProgram> daemon_;
  std::string address_;
  std::optional<std::string> previous_;
};
