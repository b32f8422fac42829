// TapInstaller's privileged scripts and the runner's requests that carry them.
#include <cstdlib>

#include "model/TapInstaller.hpp"
#include "platform/system/PrivilegedRunner.hpp"

namespace TapInstaller {

namespace {

// Restarts the calling user's PipeWire daemon, which runs the AirPlay (RAOP) discovery; never
// stops the script. pkexec sets PKEXEC_UID to the calling user's uid.
const std::string kAirPlayLine =
    "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
    "2>/dev/null || true";
// The restart the install relies on: the daemon and its PulseAudio server (the session manager's
// unit follows the daemon's); without the service manager, ending the user's daemon lets socket
// activation start it again.
const std::string kAudioRestartLine =
    "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
    "pipewire-pulse.service || /usr/bin/pkill -U \"$PKEXEC_UID\" -x pipewire";
// Without pkexec's uid the script stops before it changes anything, instead of acting on root's session.
const std::string kCallerLine = "test -n \"$PKEXEC_UID\"";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

}  // namespace

std::string shellQuoted(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<std::string> audioRestartLines() {
  return {kAirPlayLine, "/bin/sleep 2", kAudioRestartLine, "/bin/sleep 2", kAirPlayLine};
}

std::vector<std::string> legacyRemovalLines() {
  std::vector<std::string> lines;
  const auto urls = legacyInstalledURLs();
  for (const auto& url : urls) {
    const std::string name = url.filename().string();
    lines.push_back("/bin/rm -rf " + shellQuoted((url.parent_path() / ("." + name + ".installing")).string()));
    lines.push_back("/bin/rm -rf " + shellQuoted(url.string()));
  }
  if (!urls.empty())  // the folder goes when nothing else of ours or anyone's is left in it
    lines.push_back("/bin/rmdir " + shellQuoted(urls.front().parent_path().string()) + " 2>/dev/null || true");
  return lines;
}

std::string shellScript(const std::string& source) {
  const std::string staging = shellQuoted(stagingURL().string());
  const std::string installed = shellQuoted(installedURL().string());
  std::vector<std::string> lines = {
      "set -e",
      kCallerLine,
      "/bin/mkdir -p " + shellQuoted(fragmentFolder().string()),
      "/bin/rm -rf " + staging,  // whatever a failed run left there
      "/bin/cp " + shellQuoted(source) + " " + staging,
      "/bin/chown root:root " + staging,
      "/bin/chmod 644 " + staging,  // every user's PipeWire reads the fragment
  };
  append(lines, legacyRemovalLines());
  // A rename within the folder: a daemon that starts meanwhile reads the old fragment or the new one.
  lines.push_back("/bin/mv -f " + staging + " " + installed);
  append(lines, audioRestartLines());
  return joined(lines);
}

std::string removeShellScript() {
  std::vector<std::string> lines = {
      "set -e",
      kCallerLine,
      "/bin/rm -f " + shellQuoted(installedURL().string()),
      "/bin/rm -rf " + shellQuoted(stagingURL().string()),
  };
  append(lines, legacyRemovalLines());
  append(lines, audioRestartLines());
  return joined(lines);
}

std::string airPlayResetShellScript() { return joined({"set -e", kAirPlayLine}); }

std::string installRequest(const std::string& shell) {
  return PrivilegedRunner::wrapper(shell, "Quillary wants to install its system-audio tap.");
}

std::string removeRequest(const std::string& shell) {
  return PrivilegedRunner::wrapper(shell, "Quillary wants to remove its system-audio tap.");
}

std::string airPlayResetRequest(const std::string& shell) {
  return PrivilegedRunner::wrapper(shell, "Quillary wants to restart the audio service.");
}

bool dryRun() {
  const char* value = std::getenv("DRY_RUN");
  return value && *value && std::string_view(value) != "0";
}

}  // namespace TapInstaller
