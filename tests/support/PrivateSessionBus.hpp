#pragma once
// PrivateSessionBus: a D-Bus session bus of the test's own (dbus-daemon --session), never the
// machine's. The daemon runs with HOME and every XDG folder in a temporary folder; while the
// object lives, DBUS_SESSION_BUS_ADDRESS in the test process names it. The daemon is stopped
// and the variable restored when the object goes away.
#include <memory>
#include <optional>
#include <string>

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

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  const TempDir& folder() const { return dir_; }

 private:
  TempDir dir_{"quillary-dbus"};
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  std::optional<std::string> previous_;
};
