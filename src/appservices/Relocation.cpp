#include "appservices/Relocation.hpp"

#include <unistd.h>

#include "model/SnapshotMode.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string standardized(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The system: the program runs as a bare executable; moving bundles is not supported here.
class SystemRelocationHost final : public RelocationHost {
 public:
  std::string bundlePath() override {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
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
    return std::filesystem::exists(path, error);
  }
  std::optional<std::string> moveToTrash(const std::string&) override { return notSupported(); }
  std::optional<std::string> copyItem(const std::string&, const std::string&) override { return notSupported(); }
  std::optional<std::string> moveItem(const std::string&, const std::string&) override { return notSupported(); }
  bool startProcess(const std::vector<std::string>&) override { return false; }
  void terminate() override {}
  // No translocation service exists here.
  std::optional<std::string> translocationOriginal(const std::string&) override { return std::nullopt; }

 private:
  static std::string notSupported() { return "Moving an application bundle is not supported on this system."; }
};

}  // namespace

std::shared_ptr<RelocationHost> makeSystemRelocationHost() { return std::make_shared<SystemRelocationHost>(); }

namespace Relocation {

std::optional<Place> place(const std::string& bundlePath, const std::string& home) {
  if (!endsWith(bundlePath, ".app") && !endsWith(bundlePath, ".app/")) return std::nullopt;
  if (startsWith(bundlePath, "/Applications/") || startsWith(bundlePath, home + "/Applications/")) return std::nullopt;
  if (bundlePath.find("/AppTranslocation/") != std::string::npos) return Place::translocated;
  if (startsWith(bundlePath, "/Volumes/")) return Place::diskImage;
  if (startsWith(bundlePath, home + "/Downloads/")) return Place::downloads;
  return std::nullopt;
}

std::optional<std::string> originalURL(RelocationHost& host, const std::string& path) {
  if (path.find("/AppTranslocation/") == std::string::npos) return path;
  return host.translocationOriginal(path);
}

std::optional<std::pair<std::string, bool>> move(RelocationHost& host, const std::string& bundle, bool fromDiskImage) {
  const auto source = originalURL(host, bundle);
  if (!source) return std::make_pair(std::string("The system didn\u2019t say where the app was opened from."), false);
  const std::string destination =
      "/Applications/" + std::filesystem::path(standardized(*source)).filename().string() + "/";
  if (standardized(destination) == standardized(*source)) return std::nullopt;
  if (host.existsAt(destination) && host.moveToTrash(destination)) {
    return std::make_pair(std::string("An older copy in Applications couldn\u2019t be moved to the Trash."), false);
  }
  const auto failure = fromDiskImage ? host.copyItem(*source, destination) : host.moveItem(*source, destination);
  if (failure) return std::make_pair("The system said: " + *failure, false);
  if (!host.startProcess({"/bin/sh", "-c", kReopenCommand, standardized(destination)})) {
    return std::make_pair(
        std::string("It couldn\u2019t reopen by itself: quit this copy and open Quillary from Applications."), true);
  }
  host.terminate();
  return std::nullopt;
}

bool offerIfNeeded(RelocationHost& host) {
  if (SnapshotMode::enabled.load()) return false;
  if (host.declined()) return false;
  const std::string bundle = host.bundlePath();
  const auto where = place(bundle, host.homePath());
  if (!where) return false;
  const std::string head = *where == Place::diskImage
                               ? "Quillary is running from the disk image, so it stops working when the disk image is ejected."
                               : "Quillary is running from your Downloads folder.";
  Alert offer{"Move Quillary to Applications?",
              head + " In Applications it keeps working, and Setup can install its audio driver from a fixed place. "
                     "The app reopens from there.",
              {{"Move to Applications", AlertButton::Role::defaultAction}, {"Not Now", AlertButton::Role::cancel}}};
  host.activateApplication();
  if (host.showAlert(offer) != 0) {
    host.setDeclined(true);
    return false;
  }
  const auto result = move(host, bundle, *where == Place::diskImage);
  if (!result) return true;
  const auto& [text, moved] = *result;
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
