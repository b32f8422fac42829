#pragma once
// TapInstaller: everything about the system-audio tap this application installs. Here the tap is
// a PipeWire virtual sink declared by a configuration fragment (tools/tap/quillary-tap.conf) that
// carries its version as the node property "quillary.tap.version". The Debian package installs
// the fragment where PipeWire reads packaged fragments; a build without the package "installs"
// by copying it, as root, where every user's PipeWire daemon reads system fragments, then
// restarts the calling user's PipeWire services. Earlier builds installed a folder holding the
// fragment under /usr/local/lib/quillary: an install finds such a folder and removes it. This
// namespace knows where the tap lives, which copy is to be installed and which version each copy
// has, whether a tap device is ours, what the Setup sheet offers next, the privileged scripts
// and their runners, and the TAP_PLAN report.
//
// The pure rules (isOwnTap, isCurrentTap, compareVersions, versionIn, plan, the sentences and
// scripts) run on any thread. facts, bundledFragment, fragmentVersion and anyInstalled read the
// file system synchronously. The runners block their caller (their asynchronous forms do not) and show the
// system's authentication dialog.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TapInstaller {

using Path = std::filesystem::path;

// ---- identities ----

// The current tap's uid and device name.
inline constexpr const char* kCurrentTapUID = "QuillaryTap_UID";
inline constexpr const char* kCurrentTapName = "Quillary";
// The fragment as this application carries it, and its name where PipeWire reads it (the number
// orders it among the other fragments of that folder).
inline constexpr const char* kFragmentName = "quillary-tap.conf";
inline constexpr const char* kInstalledName = "50-quillary-tap.conf";
// The node property that holds the fragment's version.
inline constexpr const char* kVersionKey = "quillary.tap.version";
// The largest fragment read for its version; a longer file has none.
inline constexpr std::size_t kMaxFragmentBytes = 64 * 1024;
// The folders earlier builds installed the tap as (this application's and the earlier product's),
// each holding the fragment; the scripts remove them.
inline const std::vector<std::string> legacyBundleNames = {"QuillaryTap.driver", "TarnwickTap.driver"};
// How long the Setup sheet waits for the tap device after an install, in seconds.
inline constexpr int kDeviceWaitSeconds = 10;

// True when the device is this application's current tap: with a non-empty uid, the uid equals
// "QuillaryTap_UID" (the name is not looked at); otherwise the name equals "Quillary"; with
// neither, false. Earlier drivers and second instances are never current.
bool isCurrentTap(const std::optional<std::string>& name, const std::optional<std::string>& uid);

// True when the device is one of this application's taps, current, earlier or mirror: with a
// non-empty uid, the uid is one of TapPreference's uids or mirror uids (the name is then not
// looked at); otherwise the name is exactly one of TapPreference's names; with neither, false.
bool isOwnTap(const std::optional<std::string>& name, const std::optional<std::string>& uid);

// ---- values ----

// Why a privileged step did not succeed.
struct Failure {
  enum class Kind { script, cancelled, timedOut };
  Kind kind = Kind::script;
  std::string message;  // script only

  static Failure script(std::string message) { return {Kind::script, std::move(message)}; }
  static Failure cancelled() { return {Kind::cancelled, {}}; }
  static Failure timedOut() { return {Kind::timedOut, {}}; }
  bool operator==(const Failure&) const = default;
};

// Where the Setup sheet's install stands.
struct Phase {
  enum class Kind { failed, idle, installing, waiting, dryRun };
  Kind kind = Kind::idle;
  std::optional<Failure> failure;  // failed only

  static Phase failed(Failure f) { return {Kind::failed, std::move(f)}; }
  static Phase idle() { return {Kind::idle, std::nullopt}; }
  static Phase installing() { return {Kind::installing, std::nullopt}; }
  static Phase waiting() { return {Kind::waiting, std::nullopt}; }
  static Phase dryRun() { return {Kind::dryRun, std::nullopt}; }
  bool operator==(const Phase&) const = default;
};

// What a button does.
enum class Action { install, update, recheck };
// Its label: "Install the system-audio tap", "Update the tap", "Re-check".
std::string_view label(Action action);

// Everything the plan decides on.
struct Facts {
  std::optional<std::string> tapName;  // the tap device the system shows; none when no tap is visible
  std::optional<std::string> tapUID;
  bool installed = false;              // the fragment exists at installedURL()
  std::optional<std::string> installedVersion;
  std::optional<std::string> bundledVersion;
  bool hasBundled = false;             // bundledFragment() found a fragment
  bool arrayLive = false;
  Phase phase;
  bool packaged = false;               // the tap's fragment is a file of the installed package (packagedFragmentURL())
  bool legacyInstalled = false;        // an earlier build's tap folder is left (legacyInstalledURLs()): always older
  bool operator==(const Facts&) const = default;
};

// What the Setup sheet shows for the tap.
struct Plan {
  bool done = false;
  std::string title;
  std::string detail;
  std::optional<Action> primary;
  std::vector<Action> secondary;
  bool busy = false;
  bool operator==(const Plan&) const = default;
};

// ---- sentences the harness and the Setup views share ----

// T-ask: what an install asks of the user. The install restarts the audio service three times
// with two 2 s pauses between (audioRestartLines), and every stream is cut at each restart.
inline constexpr const char* restartSentence =
    "The system will ask for an administrator’s password. The audio service then restarts three times over about "
    "five seconds: sound stops meanwhile, and a player or AirPlay speaker that was playing may need starting again.";
// T-stop: why the array must stop first.
inline constexpr const char* liveSentence = "Stop the array first: the audio system restarts while the tap installs.";

// ---- locations ----

// Every location below is the system root (empty in use) plus the path. Tests set a folder of
// their own so that nothing touches the machine's folders; an empty path restores the default.
void setSystemRootForTests(const Path& root);
// The folder of system fragments every user's PipeWire daemon reads, without any system root
// (for sentences shown to the user).
inline constexpr const char* kFragmentFolder = "/etc/pipewire/pipewire.conf.d";
// The folder earlier builds installed their tap folders in.
inline constexpr const char* kLegacyFolder = "/usr/local/lib/quillary";
// The fragment folder, "/etc/pipewire/pipewire.conf.d".
Path fragmentFolder();
// The installed tap, "/etc/pipewire/pipewire.conf.d/50-quillary-tap.conf".
Path installedURL();
// The hidden staging copy the install script writes before the swap (PipeWire reads only names
// ending in ".conf").
Path stagingURL();
// The tap folders earlier builds installed, in legacyBundleNames' order.
std::vector<Path> legacyInstalledURLs();

// The fragment the Debian package installs, where PipeWire reads packaged fragments:
// "/usr/share/pipewire/pipewire.conf.d/50-quillary-tap.conf". The package owns the tap then: the
// plan offers no install through pkexec, and the tap goes when the package is removed.
Path packagedFragmentURL();

// The installed fragment or an earlier build's tap folder exists.
bool anyInstalled();
// The fragment to install: TWK_TAP_FRAGMENT (only in a build not configured for installation),
// then the resource folder's tap/quillary-tap.conf, then the package's fragment
// (packagedFragmentURL(), where the package moves the resource folder's copy), then the source
// tree's tools/tap/quillary-tap.conf; the first that isFragmentName and is a regular file. None
// when no candidate passes.
std::optional<Path> bundledFragment();
// The last component is "quillary-tap.conf" or "50-quillary-tap.conf".
bool isFragmentName(const Path& path);
// The value of a fragment's first "key = value" line for that key: quoted (up to the closing
// quote) or bare (up to white space or "#"), trimmed of spaces and tabs; none when no line sets
// the key or the value is empty.
std::optional<std::string> propertyIn(std::string_view fragment, std::string_view key);
// The version a fragment's text declares (its kVersionKey property).
std::optional<std::string> versionIn(std::string_view fragment);
// The version of the fragment file; none when it cannot be read, is longer than
// kMaxFragmentBytes or declares none.
std::optional<std::string> fragmentVersion(const Path& fragment);

enum class Order { ascending, same, descending };
// Dotted versions compared number by number ("1.10" > "1.9", "1" = "1.0", " 3 " = "3").
Order compareVersions(std::string_view a, std::string_view b);

// ---- facts and plan ----

Facts facts(const std::optional<std::string>& tapName, const std::optional<std::string>& tapUID, bool arrayLive,
            const Phase& phase);
Plan plan(const Facts& facts);

std::string failureSentence(const Failure& failure);
std::string removeFailureSentence(const Failure& failure);
std::string airPlayResetFailureSentence(const Failure& failure);

// ---- privileged scripts ----

// A path in single quotes, each ' written as '\''.
std::string shellQuoted(std::string_view path);
// The restart tail of the install and removal scripts (five lines).
std::vector<std::string> audioRestartLines();
// The removal of the earlier builds' tap folders and their staging copies, two lines per name,
// then of their folder when it is left empty.
std::vector<std::string> legacyRemovalLines();
// The install and update script for the fragment at source.
std::string shellScript(const std::string& source);
std::string removeShellScript();
// The audio service restart that clears piled-up AirPlay discovery: "set -e" and the restart of
// the user's PipeWire daemon.
std::string airPlayResetShellScript();
// The privileged runner's requests (the script and its prompt) for the three actions.
std::string installRequest(const std::string& shell);
std::string removeRequest(const std::string& shell);
std::string airPlayResetRequest(const std::string& shell);

// DRY_RUN is present, not empty and not "0"; read afresh on every call.
bool dryRun();

// Prints the text and a line feed to standard output.
void printLog(const std::string& text);
using Log = std::function<void(const std::string&)>;
using Completion = std::function<void(std::optional<Failure>)>;

// The runners: none on success. Each builds its texts before it looks at dryRun(); a dry run
// logs the script and the pkexec command that would run it, once, and succeeds without running
// anything. The blocking forms wait for the
// runner's worker directly; the asynchronous forms call done on the main loop.
std::optional<Failure> runPrivilegedStep(const Path& source, const Log& log = printLog);
std::optional<Failure> runPrivilegedRemove(const Log& log = printLog);
std::optional<Failure> runPrivilegedAirPlayReset(const Log& log = printLog);
void runPrivilegedStepAsync(const Path& source, Completion done, const Log& log = printLog);
void runPrivilegedRemoveAsync(Completion done, const Log& log = printLog);
void runPrivilegedAirPlayResetAsync(Completion done, const Log& log = printLog);

// ---- TAP_PLAN ----

// Prints the facts, plan and detail lines for the tap the system shows (and in a dry run the
// install script); returns 0 in a dry run, else 2.
int planReport(const std::optional<std::string>& tapName, const std::optional<std::string>& tapUID);

}  // namespace TapInstaller
