#pragma once
// Permissions: the four privacy permissions the program depends on (microphone, automation of
// the Music and Spotify players, screen recording): their vocabulary, fixed texts and settings
// addresses, the probe that reads each one's state, and PermissionsModel, the observable holder
// of the four states that carries out the action behind each permission's button.
//
// On this system there is no per-application grant for any of them: the desktop probe answers
// what is true here (reading the system audio and grabbing our own window need no grant; a
// player is driven over MPRIS, which needs no consent), so a row reads "Allowed", "Open the app
// to check" or "Not installed". The texts and addresses stay as written for the Setup sheet.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appservices/ChangeObservers.hpp"

enum class PermissionKind { microphone, automationMusic, automationSpotify, screenRecording };
inline constexpr PermissionKind kAllPermissionKinds[] = {PermissionKind::microphone, PermissionKind::automationMusic,
                                                         PermissionKind::automationSpotify,
                                                         PermissionKind::screenRecording};
std::string_view toString(PermissionKind kind);
std::optional<PermissionKind> permissionKindFromString(std::string_view text);
// The player a kind's automation addresses; none for the microphone and screen recording.
std::optional<std::string> automationBundleID(PermissionKind kind);

enum class PermissionState { allowed, notYet, denied, notRunning, notInstalled };

// What the system says about each permission. Any thread.
class PermissionProbe {
 public:
  enum class MicAuthorization { notDetermined, restricted, denied, authorized, other };
  virtual ~PermissionProbe() = default;
  virtual MicAuthorization microphoneAuthorization() = 0;
  virtual bool screenCapturePreflight() = 0;
  virtual void requestScreenCapture() = 0;
  virtual bool isInstalled(const std::string& bundleID) = 0;
  // 0 granted, -600 not running, -1743 refused, anything else unknown.
  virtual int32_t automationStatus(const std::string& bundleID, bool ask) = 0;
};

// The desktop's answers (see the header comment).
std::shared_ptr<PermissionProbe> makeDesktopPermissionProbe();

namespace Permissions {

std::string settingsURL(PermissionKind kind);
std::string word(PermissionState state);
std::optional<std::string> buttonTitle(PermissionKind kind, PermissionState state);
std::string sentence(PermissionKind kind);
PermissionState automationState(int32_t status, bool installed);
// The desktop probe's two answers, for callers without a model.
bool isInstalled(const std::string& bundleID);
int32_t automationStatus(const std::string& bundleID, bool ask);

}  // namespace Permissions

class PermissionsModel : public std::enable_shared_from_this<PermissionsModel> {
 public:
  static constexpr char kScreenAskedKey[] = "permScreenRecordingAsked";

  // A model over probe (the desktop's when none). Main thread.
  static std::shared_ptr<PermissionsModel> make(std::shared_ptr<PermissionProbe> probe = nullptr);
  // Waits for automation queries still running, so none posts to a main loop that has gone.
  ~PermissionsModel();

  const std::map<PermissionKind, PermissionState>& states() const { return states_; }
  // Re-reads the four states; the automation states arrive later, on the main loop.
  void refresh();
  // The action behind the kind's button; requestMic asks the system for microphone access.
  void act(PermissionKind kind, const std::function<void()>& requestMic);

  // Observation: callback runs on the main loop once per turn in which states changed.
  uint64_t observe(std::function<void()> callback) { return observers_.observe(std::move(callback)); }
  void unobserve(uint64_t id) { observers_.unobserve(id); }

 private:
  explicit PermissionsModel(std::shared_ptr<PermissionProbe> probe);
  void set(PermissionKind kind, PermissionState state);
  // Queries the automation status on a worker and writes the state on the main loop.
  void queryAutomation(PermissionKind kind, bool installed, bool ask);

  // Automation queries still on their worker threads.
  struct QueriesInFlight {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
  };

  std::shared_ptr<PermissionProbe> probe_;
  std::shared_ptr<QueriesInFlight> queries_ = std::make_shared<QueriesInFlight>();
  std::map<PermissionKind, PermissionState> states_;
  ChangeObservers observers_;
};
