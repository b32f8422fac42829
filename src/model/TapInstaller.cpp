// TapInstaller's identities, locations, versions, facts, plan and failure sentences.
#include "model/TapInstaller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "model/TapPreference.hpp"
#include "platform/Paths.hpp"

namespace TapInstaller {

namespace {

// Works out what the Setup sheet says and offers about the system-audio tap. facts() takes a
// snapshot from the file system and from what the caller knows of the visible device; plan() turns
// that snapshot into a sentence and buttons without touching the disk. The locations share one
// system root behind a mutex, so a test root must be set before a location is asked for. A version
// goes from file to text to property, and compareVersions() then tells plan() whether the carried
// copy is newer.
const std::string kTitle = "System-audio tap";
const std::string kInstalling =
    "Installing. Enter an administrator\u2019s password in the system\u2019s password dialog.";
const std::string kWaiting = "Installed. Waiting for the audio system to restart\u2026";
const std::string kDryRunNote = "Dry run: nothing was installed. The commands were printed instead.";
const std::string kNone =
    "This build carries no system-audio tap driver. Ship tools/tap/quillary-tap.conf with it again, then press "
    "Re-check.";
const std::string kHidden =
    std::string("The tap is installed, but the system is not showing it. Installing it again restarts the audio "
                "system. ") +
    restartSentence;
const std::string kAbsent =
    std::string("Not installed. The tap lets the array hear what your computer plays. ") + restartSentence;
// The spaces at both ends are part of the text: plan() sets it between using_() and
// restartSentence or liveSentence with no separator of its own.
const std::string kOffer =
    " Quillary\u2019s own tap adds the lip-sync timing and the Atmos layout; installing it switches the array to it. ";
const std::string kNewer = " A newer version came with this app. ";
const std::string kPackagedHidden =
    "The tap came with the quillary package; the audio system shows it from its next start. Log out and back in "
    "(or run systemctl --user restart pipewire), then press Re-check.";

std::string using_(const std::string& name) {
  return "Using " + name + ". The array can hear what your computer plays.";
}
std::string own(const std::string& name) {
  return "Installed. The system lists it as \u201c" + name +
         "\u201d in Sound settings; the array can hear what your computer plays.";
}

// Our current tap is visible, but this app's copy is not in the fragment folder (a tap set up by
// hand, or left by a copy installed elsewhere): nothing is known to be installed or older.
std::string notInstalledHere(const std::string& name) {
  return "The system lists \u201c" + name +
         "\u201d in Sound settings and the array can hear what your computer plays, but this app did not install "
         "it: its copy is not in " + std::string(kFragmentFolder) + ". Installing puts it there. ";
}

std::mutex gRootMutex;
std::string gSystemRoot;

Path rooted(std::string_view path) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  // Joined as text because the path is absolute: the / operator of std::filesystem would drop the
  // root and keep only the right-hand side. With the root "/tmp/t" the fragment folder becomes
  // "/tmp/t/etc/pipewire/pipewire.conf.d".
  return Path(gSystemRoot + std::string(path));
}

bool regularFile(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns a view into the caller's text, so the result lives only as long as that text does. Blank
// input gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts folders as well as files, which the earlier builds' tap folders need. The error_code
// overload reports a failed lookup as absent instead of throwing.
bool pathExists(const Path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A path without trailing separators.
Path withoutTrailingSlash(Path path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return Path(text);
}

// One piece of a dotted version: an optional sign and digits; anything else, or an overflow, is 0.
int64_t piece(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Checked before from_chars so that one stray character makes the whole piece 0: "2-beta" counts
  // as 0, not as 2. A sign with no digits is 0 too.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // The negative range reaches one further than the positive. For -9223372036854775808 the
  // magnitude is INT64_MAX + 1, and the unsigned subtraction wraps to the bits of INT64_MIN.
  if (negative) return magnitude <= uint64_t(INT64_MAX) + 1 ? static_cast<int64_t>(0 - magnitude) : 0;
  return magnitude <= uint64_t(INT64_MAX) ? static_cast<int64_t>(magnitude) : 0;
}

// Empty pieces are kept as 0: "1..2" gives 1, 0, 2, and an empty version gives a single 0.
std::vector<int64_t> parts(std::string_view version) {
  std::vector<int64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    out.push_back(piece(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string trimmedMessage(const std::string& message) {
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return message.substr(first, message.find_last_not_of(" \t\r\n") - first + 1);
}

// The stem, then "." when the message is empty or ": " and the message.
std::string scriptSentence(const std::string& stem, const std::string& message) {
  // Trimming first makes a message of nothing but line ends count as empty, so the stem gets a
  // full stop instead of a dangling colon.
  const std::string m = trimmedMessage(message);
  return m.empty() ? stem + "." : stem + ": " + m;
}

}  // namespace

bool isCurrentTap(const std::optional<std::string>& name, const std::optional<std::string>& uid) {
  if (uid && !uid->empty()) return *uid == kCurrentTapUID;
  return name && *name == kCurrentTapName;
}

// Wider than isCurrentTap(): plan() uses the gap between the two to tell an earlier or mirror tap
// from the current one set up elsewhere.
bool isOwnTap(const std::optional<std::string>& name, const std::optional<std::string>& uid) {
  auto among = [](const auto& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  if (uid && !uid->empty()) return among(TapPreference::uids, *uid) || among(TapPreference::mirrorUIDs, *uid);
  return name && among(TapPreference::names, *name);
}

std::string_view label(Action action) {
  switch (action) {
    case Action::install: return "Install the system-audio tap";
    case Action::update: return "Update the tap";
    case Action::recheck: return "Re-check";
  }
  return "";
}

void setSystemRootForTests(const Path& root) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gSystemRoot = withoutTrailingSlash(root).string();
  // A root of "/" is the same as no root; left in place it would make rooted() yield paths
  // beginning with "//".
  if (gSystemRoot == "/") gSystemRoot.clear();
}

Path fragmentFolder() { return rooted(kFragmentFolder); }
Path installedURL() { return fragmentFolder() / kInstalledName; }
Path stagingURL() { return fragmentFolder() / ("." + std::string(kInstalledName) + ".installing"); }
std::vector<Path> legacyInstalledURLs() {
  std::vector<Path> out;
  for (const auto& name : legacyBundleNames) out.push_back(rooted(std::string(kLegacyFolder) + "/" + name));
  return out;
}
Path packagedFragmentURL() { return rooted("/usr/share/pipewire/pipewire.conf.d/50-quillary-tap.conf"); }

bool anyInstalled() {
  if (pathExists(installedURL())) return true;
  for (const auto& url : legacyInstalledURLs())
    if (pathExists(url)) return true;
  return false;
}

std::optional<Path> bundledFragment() {
  std::vector<Path> candidates;
  const Path& tree = Paths::sourceRoot();
  // The variable names any file; an installed program does not take it (see Paths::sourceRoot).
  if (const char* env = std::getenv("TWK_TAP_FRAGMENT"); env && *env && !tree.empty()) {
    std::error_code ec;
    // A relative value is resolved against the working directory now. Trailing slashes go because
    // filename() would otherwise be empty and fail isFragmentName().
    Path absolute = std::filesystem::absolute(env, ec);
    if (!ec) candidates.push_back(withoutTrailingSlash(absolute));
  }
  candidates.push_back(Paths::resourceDir() / "tap" / kFragmentName);
  candidates.push_back(packagedFragmentURL());
  if (!tree.empty()) candidates.push_back(tree / "tools" / "tap" / kFragmentName);
  // A candidate that fails either test is passed over silently, so a bad TWK_TAP_FRAGMENT falls
  // back to the next place.
  for (const auto& candidate : candidates)
    if (isFragmentName(candidate) && regularFile(candidate)) return candidate;
  return std::nullopt;
}

bool isFragmentName(const Path& path) {
  return path.filename() == kFragmentName || path.filename() == kInstalledName;
}

std::optional<std::string> propertyIn(std::string_view fragment, std::string_view key) {
  std::size_t start = 0;
  // The <= gives the text after the last line feed a turn even when it is empty; that turn sets
  // start to size + 1, which ends the loop.
  while (start <= fragment.size()) {
    auto end = fragment.find('\n', start);
    if (end == std::string_view::npos) end = fragment.size();
    std::string_view line = fragment.substr(start, end - start);
    start = end + 1;
    // In files with CR LF line ends the CR would otherwise end up in a bare value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (!line.starts_with(key)) continue;
    std::string_view rest = trimmed(line.substr(key.size()));
    if (rest.empty() || rest.front() != '=') continue;  // another key that only starts the same
    rest = trimmed(rest.substr(1));
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      const auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = trimmed(rest.substr(1, close - 1));
    } else {
      value = rest.substr(0, rest.find_first_of(" \t#"));
    }
    // The first line that sets the key decides: an empty value here, or an unclosed quote above,
    // gives none even if a later line is good.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> versionIn(std::string_view fragment) { return propertyIn(fragment, kVersionKey); }

std::optional<std::string> fragmentVersion(const Path& fragment) {
  // Checked before opening, because opening a pipe for reading would block until a writer appears.
  if (!regularFile(fragment)) return std::nullopt;
  std::ifstream in(fragment, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit shows whether the file is too long without reading it all: 65536
  // bytes pass, a 65537th rejects the file.
  std::string text(kMaxFragmentBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  const auto got = std::size_t(in.gcount());
  if (got > kMaxFragmentBytes) return std::nullopt;
  text.resize(got);
  return versionIn(text);
}

Order compareVersions(std::string_view a, std::string_view b) {
  const auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter version is padded with zeros: "1.2" against "1.2.1" compares 1, 2, then 0 with
    // 1, and is ascending.
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x < y) return Order::ascending;
    if (x > y) return Order::descending;
  }
  return Order::same;
}

Facts facts(const std::optional<std::string>& tapName, const std::optional<std::string>& tapUID, bool arrayLive,
            const Phase& phase) {
  Facts f;
  f.installed = pathExists(installedURL());
  const auto bundled = bundledFragment();
  // Existence and version are kept apart: a fragment that declares no readable version still
  // counts as installed, and plan() then offers no update on version grounds.
  if (f.installed) f.installedVersion = fragmentVersion(installedURL());
  if (bundled) f.bundledVersion = fragmentVersion(*bundled);
  f.hasBundled = bundled.has_value();
  f.tapName = tapName;
  f.tapUID = tapUID;
  f.arrayLive = arrayLive;
  f.phase = phase;
  f.packaged = pathExists(packagedFragmentURL());
  for (const auto& url : legacyInstalledURLs()) f.legacyInstalled = f.legacyInstalled || pathExists(url);
  return f;
}

// The tests run in order and each branch returns: step in progress, packaged tap, no visible tap,
// a tap that is not ours, our current tap not installed here, then our tap with a possible update.
// No branch sets a primary action while arrayLive is true.
Plan plan(const Facts& f) {
  Plan p;
  p.title = kTitle;
  if (f.phase.kind == Phase::Kind::installing || f.phase.kind == Phase::Kind::waiting) {
    p.detail = f.phase.kind == Phase::Kind::installing ? kInstalling : kWaiting;
    p.busy = true;
    return p;
  }
  // The last attempt's outcome, put in front of the details that pass through withNote. Details
  // that report a finished tap leave it out.
  std::optional<std::string> note;
  if (f.phase.kind == Phase::Kind::failed && f.phase.failure) note = failureSentence(*f.phase.failure);
  if (f.phase.kind == Phase::Kind::dryRun) note = kDryRunNote;
  auto withNote = [&](const std::string& text) { return note ? *note + " " + text : text; };

  // The package's tap: nothing to install or update here, at most a restart to wait for.
  if (f.packaged) {
    if (!f.tapName) {
      p.detail = withNote(kPackagedHidden);
      p.secondary = {Action::recheck};
      return p;
    }
    p.done = true;
    p.detail = isOwnTap(f.tapName, f.tapUID) ? own(*f.tapName) : using_(*f.tapName);
    return p;
  }

  if (!f.tapName) {
    p.secondary = {Action::recheck};
    // Without a copy to install, even an installed but hidden fragment gets only Re-check. With
    // one, f.installed tells a hidden tap from an absent one.
    if (!f.hasBundled) {
      p.detail = withNote(kNone);
    } else if (f.arrayLive) {
      p.detail = withNote(std::string(liveSentence));
    } else {
      p.detail = withNote(f.installed ? kHidden : kAbsent);
      p.primary = Action::install;
    }
    return p;
  }
  p.done = true;
  const std::string& name = *f.tapName;
  if (!isOwnTap(f.tapName, f.tapUID)) {
    if (f.hasBundled && !f.installed) {
      if (f.arrayLive) {
        p.detail = using_(name) + kOffer + liveSentence;
      } else {
        p.detail = withNote(using_(name) + kOffer + restartSentence);
        p.primary = Action::install;
      }
    } else {
      p.detail = using_(name);
    }
    return p;
  }
  // Must come before updateDue, whose !f.installed test would otherwise call this tap outdated
  // although its version is unknown.
  if (f.hasBundled && !f.installed && isCurrentTap(f.tapName, f.tapUID)) {
    if (f.arrayLive) {
      p.detail = notInstalledHere(name) + liveSentence;
    } else {
      p.detail = withNote(notInstalledHere(name) + restartSentence);
      p.primary = Action::install;
    }
    return p;
  }
  // An earlier build's tap folder is older than any fragment: the update replaces it once.
  const bool updateDue =
      f.hasBundled && (!f.installed || f.legacyInstalled ||
                       (f.bundledVersion && f.installedVersion &&
                        compareVersions(*f.bundledVersion, *f.installedVersion) == Order::descending));
  // Past the branch above, a carried copy with no installed file means an earlier or mirror tap,
  // which is due. Versions count only when both are known: 1.10 carried against 1.9 installed is
  // due, equal versions are not.
  if (!updateDue) {
    p.detail = own(name);
  } else if (f.arrayLive) {
    p.detail = own(name) + kNewer + liveSentence;
  } else {
    p.detail = withNote(own(name) + kNewer + restartSentence);
    p.primary = Action::update;
  }
  return p;
}

std::string failureSentence(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::cancelled: return "Not installed: the password dialog was closed. Nothing changed.";
    case Failure::Kind::timedOut:
      return "The tap was copied, but the system did not show it within " + std::to_string(kDeviceWaitSeconds) +
             " seconds. Restart the computer and press Re-check.";
    case Failure::Kind::script: return scriptSentence("The install did not finish", failure.message) + " Try again.";
  }
  return {};
}

std::string removeFailureSentence(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::cancelled: return "Not removed: the password dialog was closed. Nothing changed.";
    case Failure::Kind::timedOut: return "The removal did not finish.";
    // No "Try again." follows here, unlike in failureSentence(), so the script's own message ends
    // the sentence.
    case Failure::Kind::script: return scriptSentence("The removal did not finish", failure.message);
  }
  return {};
}

std::string airPlayResetFailureSentence(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::cancelled: return "Not reset: the password dialog was closed. Nothing changed.";
    case Failure::Kind::timedOut: return "The reset did not finish.";
    case Failure::Kind::script: return scriptSentence("The reset did not finish", failure.message);
  }
  return {};
}

}  // namespace TapInstaller
