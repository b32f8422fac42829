// PipeWirePresence: the daemon's socket and its user service, looked up as libpipewire and the
// user service manager find them.
#include "platform/audio/PipeWirePresence.hpp"

#include <cstdlib>
#include <system_error>

namespace PipeWirePresence {

namespace {

std::string env(const char* key) {
  const char* v = std::getenv(key);
  // A variable set to nothing counts as unset, so the fallbacks in fromEnvironment apply to both
  // cases.
  return v && *v ? std::string(v) : std::string();
}

// Asks about the entry itself and doesn't follow a link, so a link whose target is gone still
// counts as present. An empty path or a failed query counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

// A unit masked by a link to /dev/null (or an empty file) in the user's folder is never started.
bool masked(const std::filesystem::path& units, const std::string& unit) {
  if (units.empty()) return false;
  std::error_code error;
  const auto path = units / unit;
  // The link test comes first because is_regular_file follows links: /dev/null is a device, so a
  // mask link would fail the test below. A link to anything else is no mask.
  if (std::filesystem::is_symlink(path, error)) {
    return std::filesystem::read_symlink(path, error) == "/dev/null";
  }
  return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0;
}

// A link to the unit in any "*.wants" folder of the unit folder.
bool wanted(const std::filesystem::path& units, const std::string& unit) {
  std::error_code error;
  if (units.empty() || !std::filesystem::is_directory(units, error)) return false;
  for (const auto& entry : std::filesystem::directory_iterator(units, error)) {
    const auto& folder = entry.path();
    // For "default.target.wants" the extension is ".wants", whatever target precedes it.
    if (folder.extension() != ".wants") continue;
    if (present(folder / unit)) return true;
  }
  return false;
}

}  // namespace

Places Places::fromEnvironment() {
  Places p;
  const std::string remote = env("PIPEWIRE_REMOTE");
  const std::string runtime = !env("PIPEWIRE_RUNTIME_DIR").empty() ? env("PIPEWIRE_RUNTIME_DIR")
                                                                   : env("XDG_RUNTIME_DIR");
  // An absolute remote is the socket's full path and needs no runtime folder. Otherwise
  // "pipewire-1" with /run/user/1000 gives /run/user/1000/pipewire-1, and with no runtime folder
  // the socket stays empty.
  if (!remote.empty() && remote.front() == '/') {
    p.socket = remote;
  } else if (!runtime.empty()) {
    p.socket = std::filesystem::path(runtime) / (remote.empty() ? "pipewire-0" : remote);
  }
  // Read from XDG_RUNTIME_DIR even when PIPEWIRE_RUNTIME_DIR has moved the socket elsewhere.
  if (const std::string xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) {
    p.userManager = std::filesystem::path(xdg) / "systemd";
  }
  if (const std::string config = env("XDG_CONFIG_HOME"); !config.empty()) {
    p.userUnits = std::filesystem::path(config) / "systemd" / "user";
  } else if (const std::string home = env("HOME"); !home.empty()) {
    p.userUnits = std::filesystem::path(home) / ".config" / "systemd" / "user";
  }
  p.systemUnits = {"/etc/systemd/user", "/usr/lib/systemd/user", "/lib/systemd/user"};
  return p;
}

Findings look(const Places& places) {
  Findings found;
  found.socket = present(places.socket);
  std::error_code error;
  // Without a running manager an enabled unit starts nothing, so the unit folders are skipped and
  // only the socket finding is returned.
  if (places.userManager.empty() || !std::filesystem::is_directory(places.userManager, error)) return found;
  for (const char* unit : {"pipewire.socket", "pipewire.service"}) {
    // Masking is judged per unit: with pipewire.socket masked, an enabled pipewire.service still
    // counts.
    if (masked(places.userUnits, unit)) continue;
    bool enabled = wanted(places.userUnits, unit);
    for (const auto& folder : places.systemUnits) enabled = enabled || wanted(folder, unit);
    if (enabled) {
      found.serviceEnabled = true;
      break;
    }
  }
  return found;
}

// Expects the findings look() made from these same places. The socket is reported ahead of the
// service when both were found.
std::string describe(const Places& places, const Findings& found) {
  std::string text = "no PipeWire daemon answered";
  if (found.socket) return text + ", though its socket " + places.socket.string() + " is there";
  if (found.serviceEnabled) return text + ", though its user service is enabled";
  text += places.socket.empty() ? ", no runtime folder names its socket"
                                : ", no PipeWire socket at " + places.socket.string();
  // Findings doesn't record why no service counted, so the manager's folder is checked again here
  // to choose the wording.
  text += places.userManager.empty() || !present(places.userManager) ? " and no user service manager runs"
                                                                      : " and no PipeWire user service is enabled";
  return text;
}

}  // namespace PipeWirePresence
