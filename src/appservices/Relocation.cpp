/*
 * Offers to move a program started from a temporary folder, removable media or Downloads into the
 * user's own programs folder, then restarts it from there. offerIfNeeded() settles whether to ask,
 * place() classifies the path, and move() does the work and reports what went wrong. Everything
 * that touches the system goes through a RelocationHost, so the decisions can run over another
 * host. The order inside move() matters: the old copy leaves first, then the file arrives, then
 * the new process starts, and only then does this one end.
 */
#include "appservices/Relocation.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "model/SnapshotMode.hpp"
#include "platform/BuildFolder.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"
#include "platform/Spawn.hpp"

namespace {

namespace fs = std::filesystem;

// rfind with position 0 can match only at the very start, so the rest of the text is not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Works on the text alone: "/a/./b//" becomes "/a/b", and symbolic links are not resolved.
// Trailing slashes have to go because destinationFor() takes the last path component, which would
// be empty after a slash; the root "/" is kept.
std::string standardized(const std::string& path) {
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The path as a trash info file records it: bytes other than letters, digits, "/" and "-._~"
// percent-encoded.
std::string escaped(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 give table indexes from 0 to 15. A space (0x20) becomes
  // "%20", since 0x20 >> 4 is 2 and 0x20 & 15 is 0.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Where a program is moved: the user's own programs folder, under the executable's name.
std::string destinationFor(const std::string& home, const std::string& source) {
  // With home "/home/u", the source "/home/u/Downloads/quillary" gives
  // "/home/u/.local/bin/quillary".
  return home + "/.local/bin/" + fs::path(standardized(source)).filename().string();
}

// Makes the system's message a sentence that can follow "The system said: " in an alert; an empty
// message becomes just a full stop.
std::string describe(const std::error_code& error) {
  std::string text = error.message();
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

// The system: the running executable, moved with the file system's own calls; a replaced copy
// goes to the desktop's trash (the freedesktop.org layout under the user's data folder).
class SystemRelocationHost final : public RelocationHost {
 public:
  // Empty for a program run from the folder it was built in: a developer's or the test suite's
  // build is never offered a move, wherever that folder lies.
  std::string bundlePath() override {
    // An empty path does not start with "/", so place() finds no place for it and no offer is
    // made. A link that cannot be read ends the same way.
    if (Paths::runsFromBuildDir()) return {};
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
  }
  std::string homePath() override { return Paths::homeDir().string(); }
  bool declined() override { return Settings::standard().boolForKey(Relocation::kDeclinedKey); }
  void setDeclined(bool value) override { Settings::standard().setBool(Relocation::kDeclinedKey, value); }
  int showAlert(const Alert& alert) override {
    auto presenter = AlertPresenter::shared();
    return presenter ? presenter->present(alert) : AlertPresenter::kNoChoice;
  }
  void activateApplication() override {
    if (auto presenter = AlertPresenter::shared()) presenter->activateApplication();
  }
  bool existsAt(const std::string& path) override {
    std::error_code error;
    // Looks at the entry itself without following it, so a dangling symbolic link also counts as
    // occupying the destination.
    return fs::exists(fs::symlink_status(path, error));
  }
  // Gives none on success and the error text on failure, as copyItem() and moveItem() do.
  std::optional<std::string> moveToTrash(const std::string& path) override {
    const fs::path trash = Paths::dataHomeDir() / "Trash";
    std::error_code error;
    fs::create_directories(trash / "files", error);
    if (!error) fs::create_directories(trash / "info", error);
    if (error) return describe(error);
    const std::string name = fs::path(path).filename().string();
    // A free name in the trash, claimed by creating its info file exclusively.
    for (int n = 1; n < 1000; ++n) {
      // The first try keeps the plain name; later ones count from 2, as in "quillary",
      // "quillary.2", "quillary.3".
      const std::string entry = n == 1 ? name : name + "." + std::to_string(n);
      const fs::path info = trash / "info" / (entry + ".trashinfo");
      // The "x" makes creation fail if the file exists, so two programs trashing the same name at
      // once cannot both claim it.
      std::FILE* file = std::fopen(info.c_str(), "wx");
      if (!file) {
        // Only a taken name is worth another try; any other error, such as a folder without write
        // permission, would repeat for every number.
        if (errno == EEXIST) continue;
        return describe(std::error_code(errno, std::generic_category()));
      }
      char when[32];
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      ::localtime_r(&now, &local);
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
      std::fprintf(file, "[Trash Info]\nPath=%s\nDeletionDate=%s\n", escaped(path).c_str(), when);
      std::fclose(file);
      fs::rename(path, trash / "files" / entry, error);
      // Takes the claim back, so the trash does not list an item that never arrived.
      if (error) fs::remove(info);
      return error ? std::optional<std::string>(describe(error)) : std::nullopt;
    }
    // Reached when all 999 candidate names are taken.
    return describe(std::make_error_code(std::errc::file_exists));
  }
  std::optional<std::string> copyItem(const std::string& from, const std::string& to) override {
    std::error_code error;
    fs::create_directories(fs::path(to).parent_path(), error);
    if (!error) fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return error ? std::optional<std::string>(describe(error)) : std::nullopt;
  }
  std::optional<std::string> moveItem(const std::string& from, const std::string& to) override {
    std::error_code error;
    fs::create_directories(fs::path(to).parent_path(), error);
    if (!error) fs::rename(from, to, error);
    // Across file systems a move is a copy and the removal of the original.
    if (error == std::errc::cross_device_link) {
      if (auto failure = copyItem(from, to)) return failure;
      // Also overwrites the cross-device code left in error, so a completed copy and removal is
      // reported as success.
      fs::remove(from, error);
    }
    return error ? std::optional<std::string>(describe(error)) : std::nullopt;
  }
  bool startProcess(const std::vector<std::string>& argv) override { return platform::spawnProcess(argv) > 0; }
  // The ordinary quit: the program ends on SIGTERM as on its Quit command.
  void terminate() override { ::kill(::getpid(), SIGTERM); }
  // A copy in a temporary folder is the file there is to move.
  std::optional<std::string> translocationOriginal(const std::string& path) override { return path; }
};

}  // namespace

std::shared_ptr<RelocationHost> makeSystemRelocationHost() { return std::make_shared<SystemRelocationHost>(); }

namespace Relocation {

// None means that no offer is made. Installed locations are ruled out first. Each prefix ends in a
// slash, so "/tmp/quillary" matches but "/tmpfiles/quillary" does not. The comparison is textual,
// so the path must be absolute and already resolved.
std::optional<Place> place(const std::string& executablePath, const std::string& home) {
  if (!startsWith(executablePath, "/")) return std::nullopt;
  if (startsWith(executablePath, "/usr/") || startsWith(executablePath, "/opt/") ||
      startsWith(executablePath, home + "/.local/bin/")) {
    return std::nullopt;
  }
  if (startsWith(executablePath, "/tmp/") || startsWith(executablePath, "/var/tmp/")) return Place::translocated;
  if (startsWith(executablePath, "/media/") || startsWith(executablePath, "/run/media/")) return Place::diskImage;
  if (startsWith(executablePath, home + "/Downloads/")) return Place::downloads;
  return std::nullopt;
}

// The two folders tested are the ones place() calls translocated; keep both lists the same. Paths
// elsewhere are their own original, and none means that the host does not know where the file came
// from.
std::optional<std::string> originalURL(RelocationHost& host, const std::string& path) {
  if (!startsWith(path, "/tmp/") && !startsWith(path, "/var/tmp/")) return path;
  return host.translocationOriginal(path);
}

// None means there is nothing to report: either the new copy was started and this process told to
// end, or the file was already in place. Otherwise the text explains the problem, and the flag
// says whether the file did reach the destination.
std::optional<std::pair<std::string, bool>> move(RelocationHost& host, const std::string& executable,
                                                 bool fromDiskImage) {
  const auto source = originalURL(host, executable);
  if (!source) return std::make_pair(std::string("The system didn\u2019t say where the app was opened from."), false);
  const std::string destination = destinationFor(host.homePath(), *source);
  // Has to come before the trash step, which would otherwise throw away the very file that is to
  // be moved.
  if (standardized(destination) == standardized(*source)) return std::nullopt;
  // moveToTrash() returns an error text, so a result that holds a value means failure.
  if (host.existsAt(destination) && host.moveToTrash(destination)) {
    return std::make_pair(std::string("An older copy in Applications couldn\u2019t be moved to the Trash."), false);
  }
  // A disk image is copied from, leaving the original on the medium; from other places the file
  // itself is moved.
  const auto failure = fromDiskImage ? host.copyItem(*source, destination) : host.moveItem(*source, destination);
  if (failure) return std::make_pair("The system said: " + *failure, false);
  // The shell receives the destination as $0, an argument separate from the command text, so
  // spaces or quotes in the path need no escaping.
  if (!host.startProcess({"/bin/sh", "-c", kReopenCommand, destination})) {
    // The flag is true because the file has already arrived; only the restart failed, and this
    // copy keeps running so that the alert can be shown.
    return std::make_pair(
        std::string("It couldn\u2019t reopen by itself: quit this copy and open Quillary from Applications."), true);
  }
  host.terminate();
  return std::nullopt;
}

// Gives true only when move() had nothing to report; after a refusal or a failure the launch goes
// on from the present place. Snapshot mode and an earlier refusal are tested first, before the
// path is even read.
bool offerIfNeeded(RelocationHost& host) {
  if (SnapshotMode::enabled.load()) return false;
  if (host.declined()) return false;
  const std::string executable = host.bundlePath();
  const auto where = place(executable, host.homePath());
  if (!where) return false;
  const std::string head = *where == Place::diskImage
                               ? "Quillary is running from the disk image, so it stops working when the disk image is ejected."
                               : "Quillary is running from your Downloads folder.";
  Alert offer{"Move Quillary to Applications?",
              head + " In Applications it keeps working, and Setup can install its audio driver from a fixed place. "
                     "The app reopens from there.",
              {{"Move to Applications", AlertButton::Role::defaultAction}, {"Not Now", AlertButton::Role::cancel}}};
  host.activateApplication();
  // Button 0 is "Move to Applications", so the order of the buttons above matters. Any other
  // answer is stored, and declined() then stops the offer at later launches.
  if (host.showAlert(offer) != 0) {
    host.setDeclined(true);
    return false;
  }
  const auto result = move(host, executable, *where == Place::diskImage);
  if (!result) return true;
  const auto& [text, moved] = *result;
  // Separates a move that only failed to restart from one that did not happen; only the second
  // gets the advice on moving by hand.
  if (moved) {
    host.showAlert({"Quillary is in Applications", text, {AlertButton::ok()}});
  } else {
    host.showAlert({"Couldn\u2019t move Quillary", text + kFinderAdvice, {AlertButton::ok()}});
  }
  return false;
}

bool offerIfNeeded() {
  auto host = makeSystemRelocationHost();
  return offerIfNeeded(*host);
}

}  // namespace Relocation
