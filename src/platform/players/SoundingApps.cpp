/*
 * Decides whether an application runs and how it is presented, on top of the virtual hasProcess
 * and desktopEntry that a backend supplies. The process scan at the end is a free function, so a
 * backend can use it as its hasProcess.
 */
#include "platform/players/SoundingApps.hpp"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/Paths.hpp"

bool SoundingApps::isRunning(std::string_view appId, const std::vector<PlayerInfo>& players) {
  if (appId.empty()) return false;
  // The player list is already in memory, so the process lookup runs only when no player matches.
  return PlayerAppId::playerFor(appId, players) != nullptr || hasProcess(appId);
}

bool SoundingApps::isRegular(std::string_view appId) {
  auto entry = desktopEntry(appId);
  return entry && !entry->noDisplay;
}

std::string SoundingApps::label(std::string_view appId) {
  auto entry = desktopEntry(appId);
  return entry && !entry->name.empty() ? entry->name : std::string(appId);
}

namespace {

std::string lastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool processOfAppRuns(std::string_view appId) {
  if (appId.empty()) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    // Process directories in /proc are named by their number; other entries such as "meminfo" are
    // skipped.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string cmdline, comm;
    std::string binary;
    if (Paths::readFile(dir + "/cmdline", cmdline) && !cmdline.empty()) {
      // Arguments in cmdline are separated by NUL bytes, so going through c_str() cuts the text
      // after argv[0]: "/usr/bin/vlc", NUL, "--loop" gives "vlc".
      binary = lastComponent(std::string_view(cmdline.c_str()));
    }
    // Kernel threads have an empty cmdline, and an argv[0] ending in '/' leaves no last component;
    // both fall back to comm.
    if (binary.empty() && Paths::readFile(dir + "/comm", comm)) {
      while (!comm.empty() && (comm.back() == '\n')) comm.pop_back();
      binary = comm;
    }
    if (!binary.empty() && PlayerAppId::fromBinary(binary) == appId) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}
