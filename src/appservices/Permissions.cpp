/*
 * Turns raw answers about microphone, screen capture and player automation into states, and states
 * into labels, button titles and actions. refresh() reads the first two from the probe on the
 * calling thread, while each player's automation status is read on a worker thread that posts the
 * resulting state back to the main loop. Once the model is built, state changes pass through
 * set(), which tells the observers. A button press enters at act(), which chooses by the current
 * state and may lead back to refresh() or to one new query. The model has to be owned by a
 * shared_ptr, because the workers refer to it weakly.
 */
#include "appservices/Permissions.hpp"

#include <filesystem>
#include <thread>

#include "platform/DesktopServices.hpp"
#include "platform/Settings.hpp"
#include "platform/players/BusNameOwner.hpp"
#include "platform/players/DesktopEntry.hpp"

namespace {

// Ends in "?" because settingsURL() appends the pane's name directly to it.
constexpr char kSecurityPane[] = "x-apple.systempreferences:com.apple.preference.security?";
constexpr int32_t kGranted = 0;
constexpr int32_t kNotRunning = -600;
constexpr int32_t kRefused = -1743;
// Matches none of the three statuses above, so automationState() turns it into notYet.
constexpr int32_t kUnreadable = -1;

// The desktop entries and the MPRIS name by which each player is found here.
struct PlayerStandIn {
  const char* bundleID;
  // Alternative file names for one player: a single match counts as installed, and an empty list
  // can never match.
  std::vector<const char*> desktopEntries;
  // Null when there is no bus name to look up; automationStatus() then answers kUnreadable.
  const char* mprisName;
};

// The table is built on the first call and kept until the program ends, so the pointers
// standInFor() hands out stay valid. Worker threads read it too; the language runs the
// initialization of a local static once even if several threads arrive together.
const std::vector<PlayerStandIn>& playerStandIns() {
  static const std::vector<PlayerStandIn> table = {
      {"com.spotify.client", {"spotify.desktop", "com.spotify.Client.desktop"}, "org.mpris.MediaPlayer2.spotify"},
      {"com.apple.Music", {}, nullptr},
  };
  return table;
}

const PlayerStandIn* standInFor(const std::string& bundleID) {
  for (const auto& s : playerStandIns()) {
    if (bundleID == s.bundleID) return &s;
  }
  return nullptr;
}

class DesktopPermissionProbe final : public PermissionProbe {
 public:
  // Reading the system audio needs no per-application grant here.
  MicAuthorization microphoneAuthorization() override { return MicAuthorization::authorized; }
  // The screen stream grabs our own window, which needs no permission.
  bool screenCapturePreflight() override { return true; }
  // There is nothing to request: screenCapturePreflight() is true, so after a refresh act() stops
  // at the allowed state and does not get here.
  void requestScreenCapture() override {}
  // The Permissions:: qualifier is needed here and in automationStatus(): without it the name
  // would find this member and the call would recurse without end.
  bool isInstalled(const std::string& bundleID) override { return Permissions::isInstalled(bundleID); }
  int32_t automationStatus(const std::string& bundleID, bool ask) override {
    return Permissions::automationStatus(bundleID, ask);
  }
};

}  // namespace

std::string_view toString(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone: return "microphone";
    case PermissionKind::automationMusic: return "automationMusic";
    case PermissionKind::automationSpotify: return "automationSpotify";
    case PermissionKind::screenRecording: return "screenRecording";
  }
  return "microphone";
}

// Inverse of toString(), found by comparing the text of each listed kind, so the two cannot drift
// apart. The match is exact, including case.
std::optional<PermissionKind> permissionKindFromString(std::string_view text) {
  for (auto kind : kAllPermissionKinds) {
    if (toString(kind) == text) return kind;
  }
  return std::nullopt;
}

// refresh() and queryAutomation() dereference the result unchecked, so they may be given the two
// automation kinds only.
std::optional<std::string> automationBundleID(PermissionKind kind) {
  if (kind == PermissionKind::automationMusic) return "com.apple.Music";
  if (kind == PermissionKind::automationSpotify) return "com.spotify.client";
  return std::nullopt;
}

std::shared_ptr<PermissionProbe> makeDesktopPermissionProbe() { return std::make_shared<DesktopPermissionProbe>(); }

namespace Permissions {

std::string settingsURL(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone: return std::string(kSecurityPane) + "Privacy_Microphone";
    case PermissionKind::automationMusic:
    case PermissionKind::automationSpotify: return std::string(kSecurityPane) + "Privacy_Automation";
    case PermissionKind::screenRecording: return std::string(kSecurityPane) + "Privacy_ScreenCapture";
  }
  return kSecurityPane;
}

std::string word(PermissionState state) {
  switch (state) {
    case PermissionState::allowed: return "Allowed";
    case PermissionState::notYet: return "Not yet";
    case PermissionState::denied: return "Denied \u2014 open Settings";
    case PermissionState::notRunning: return "Open the app to check";
    case PermissionState::notInstalled: return "Not installed";
  }
  return "Not yet";
}

// None means no button. The states without a title are the ones for which act() returns without
// doing anything, so the two switches have to change together.
std::optional<std::string> buttonTitle(PermissionKind kind, PermissionState state) {
  switch (state) {
    case PermissionState::allowed:
    case PermissionState::notInstalled: return std::nullopt;
    case PermissionState::denied: return "Open Settings";
    case PermissionState::notRunning: return "Check again";
    case PermissionState::notYet:
      switch (kind) {
        case PermissionKind::microphone: return "Allow Microphone";
        case PermissionKind::automationMusic: return "Allow Music";
        case PermissionKind::automationSpotify: return "Allow Spotify";
        case PermissionKind::screenRecording: return "Allow Screen Recording";
      }
  }
  return std::nullopt;
}

std::string sentence(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone:
      return "The microphone times the room so your speakers play together; nothing it hears is saved or uploaded. "
             "Quillary hears what your computer plays through the tap, not the microphone, and this system asks no "
             "permission for either.";
    case PermissionKind::automationMusic: return "To show what is playing in Music.";
    case PermissionKind::automationSpotify: return "To show what is playing in Spotify.";
    case PermissionKind::screenRecording:
      return "Only for the TV face\u2019s screen stream; nothing is recorded or sent.";
  }
  return {};
}

// The installed flag is tested first, so the status of an absent player is ignored: -600 gives
// notRunning when installed is true but notInstalled when it is false. A status outside the known
// ones, such as -1, gives notYet.
PermissionState automationState(int32_t status, bool installed) {
  if (!installed) return PermissionState::notInstalled;
  if (status == kGranted) return PermissionState::allowed;
  if (status == kNotRunning) return PermissionState::notRunning;
  if (status == kRefused) return PermissionState::denied;
  return PermissionState::notYet;
}

bool isInstalled(const std::string& bundleID) {
  const PlayerStandIn* standIn = standInFor(bundleID);
  if (!standIn) return false;
  for (const auto& folder : DesktopEntry::searchFolders()) {
    for (const char* entry : standIn->desktopEntries) {
      // The overload taking an error code makes a missing or unreadable folder count as "not
      // here", and the search goes on instead of throwing.
      std::error_code error;
      if (std::filesystem::is_regular_file(folder / entry, error)) return true;
    }
  }
  return false;
}

// Being on the bus stands for being granted: an owned MPRIS name gives 0, an unowned one gives
// -600, which ends up as "Open the app to check". The unnamed ask flag has no effect.
int32_t automationStatus(const std::string& bundleID, bool) {
  const PlayerStandIn* standIn = standInFor(bundleID);
  if (!standIn || !standIn->mprisName) return kUnreadable;
  const auto owned = BusNameOwner::hasOwner(standIn->mprisName);
  // An empty answer is kept apart from false: false says that the name has no owner, empty says
  // that nothing was learned.
  if (!owned) return kUnreadable;
  return *owned ? kGranted : kNotRunning;
}

}  // namespace Permissions

// The constructor is private, so std::make_shared cannot reach it. Ownership by shared_ptr is what
// makes weak_from_this() in queryAutomation() yield a usable pointer.
std::shared_ptr<PermissionsModel> PermissionsModel::make(std::shared_ptr<PermissionProbe> probe) {
  return std::shared_ptr<PermissionsModel>(new PermissionsModel(probe ? std::move(probe) : makeDesktopPermissionProbe()));
}

// Blocks for as long as the slowest running status query takes.
PermissionsModel::~PermissionsModel() {
  std::unique_lock<std::mutex> lock(queries_->mutex);
  queries_->done.wait(lock, [&] { return queries_->count == 0; });
}

PermissionsModel::PermissionsModel(std::shared_ptr<PermissionProbe> probe) : probe_(std::move(probe)) {
  // Without this, states_[kind] would create a zero-valued entry, and zero is
  // PermissionState::allowed.
  for (auto kind : kAllPermissionKinds) states_[kind] = PermissionState::notYet;
}

void PermissionsModel::set(PermissionKind kind, PermissionState state) {
  auto& slot = states_[kind];
  // Repeated refreshes that find nothing new must not wake the observers.
  if (slot == state) return;
  slot = state;
  observers_.changed();
}

void PermissionsModel::refresh() {
  using Mic = PermissionProbe::MicAuthorization;
  switch (probe_->microphoneAuthorization()) {
    case Mic::authorized: set(PermissionKind::microphone, PermissionState::allowed); break;
    case Mic::restricted:
    case Mic::denied: set(PermissionKind::microphone, PermissionState::denied); break;
    // Covers both notDetermined and other.
    default: set(PermissionKind::microphone, PermissionState::notYet); break;
  }
  if (probe_->screenCapturePreflight()) {
    set(PermissionKind::screenRecording, PermissionState::allowed);
  } else {
    set(PermissionKind::screenRecording, Settings::standard().boolForKey(kScreenAskedKey) ? PermissionState::denied
                                                                                        : PermissionState::notYet);
  }
  // The installed check runs here on the calling thread; only the status query moves to the
  // worker.
  for (auto kind : {PermissionKind::automationMusic, PermissionKind::automationSpotify}) {
    queryAutomation(kind, probe_->isInstalled(*automationBundleID(kind)), false);
  }
}

void PermissionsModel::queryAutomation(PermissionKind kind, bool installed, bool ask) {
  // Weak, so that a running query does not keep the model alive; a state that arrives after the
  // model has gone is dropped.
  std::weak_ptr<PermissionsModel> weak = weak_from_this();
  auto probe = probe_;
  // The worker owns a share of the counter because it still has to unlock the mutex after its last
  // decrement has let the destructor go on.
  auto queries = queries_;
  MainLoop* loop = &MainLoop::main();
  {
    // Counted before the thread starts, so a destructor running right afterwards already sees the
    // query.
    std::lock_guard<std::mutex> lock(queries->mutex);
    ++queries->count;
  }
  std::thread([weak, probe, queries, loop, kind, installed, ask] {
    const PermissionState state =
        installed ? Permissions::automationState(probe->automationStatus(*automationBundleID(kind), ask), true)
                  : PermissionState::notInstalled;
    loop->post([weak, kind, state] {
      if (auto self = weak.lock()) self->set(kind, state);
    });
    // Counting down comes after the post: once the destructor sees zero, no worker has a post left
    // to make.
    std::lock_guard<std::mutex> lock(queries->mutex);
    if (--queries->count == 0) queries->done.notify_all();
  }).detach();
}

void PermissionsModel::act(PermissionKind kind, const std::function<void()>& requestMic) {
  auto it = states_.find(kind);
  const PermissionState state = it == states_.end() ? PermissionState::notYet : it->second;
  switch (state) {
    case PermissionState::allowed:
    case PermissionState::notInstalled: return;
    case PermissionState::denied:
      if (auto desktop = DesktopServices::shared()) desktop->openURL(Permissions::settingsURL(kind));
      return;
    case PermissionState::notRunning: refresh(); return;
    case PermissionState::notYet:
      switch (kind) {
        case PermissionKind::microphone:
          if (requestMic) requestMic();
          return;
        case PermissionKind::automationMusic:
        // Passes installed as true without checking again, and ask as true, unlike refresh(),
        // which never prompts.
        case PermissionKind::automationSpotify: queryAutomation(kind, true, true); return;
        case PermissionKind::screenRecording:
          // Stored before refresh(), which reads it: if capture is still not permitted, the state
          // becomes denied instead of notYet, and the next press opens the settings.
          Settings::standard().setBool(kScreenAskedKey, true);
          probe_->requestScreenCapture();
          refresh();
          return;
      }
  }
}
