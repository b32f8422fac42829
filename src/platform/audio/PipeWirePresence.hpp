#pragma once
// PipeWirePresence: whether this user has a PipeWire daemon to wait for when none answers yet.
// A socket in the runtime folder (a daemon starting, or one that crashed) or a user service
// that a running user service manager would start both mean the daemon is coming (a login race,
// a restart); with neither, there is no PipeWire here (a container, a build machine).
//
// Threads: any; reads the environment and the file system only.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace PipeWirePresence {

// Where a PipeWire daemon is looked for, from the environment, with the folders a service
// manager reads unit links from. Fields left empty are not looked at.
struct Places {
  // The daemon's socket: PIPEWIRE_REMOTE when it is a path, else that name (or "pipewire-0")
  // in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR.
  std::filesystem::path socket;
  // The user service manager's own folder in the runtime folder (XDG_RUNTIME_DIR/systemd): it
  // exists while the manager runs.
  std::filesystem::path userManager;
  // The user's unit folder (XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user), then
  // the machine's (/etc/systemd/user, /usr/lib/systemd/user, /lib/systemd/user).
  std::filesystem::path userUnits;
  std::vector<std::filesystem::path> systemUnits;

  // The places this process's environment names.
  static Places fromEnvironment();
};

// What was found at those places.
struct Findings {
  bool socket = false;          // something is at the socket's path
  bool serviceEnabled = false;  // pipewire.service or pipewire.socket enabled and not masked,
                                // with a user service manager running to start it
};
Findings look(const Places& places);

// True when a daemon is to be waited for.
inline bool expected(const Findings& found) { return found.socket || found.serviceEnabled; }

// One sentence for the terminal saying what was looked at and found, e.g. "no PipeWire daemon
// answered, no PipeWire socket in /run/user/1000 and no enabled PipeWire user service".
std::string describe(const Places& places, const Findings& found);

}  // namespace PipeWirePresence
