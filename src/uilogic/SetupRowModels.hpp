#pragma once
// SetupRowModels: the values the Setup sheet's and the Setup extras' rows are drawn from, built
// from their facts without a toolkit. A row names its buttons' actions as SetupAction values;
// the view that shows the row carries them out. Any thread.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appservices/AlertPresenter.hpp"
#include "appservices/Permissions.hpp"
#include "model/SetupSteps.hpp"
#include "model/TapInstaller.hpp"
#include "nodes/list/Pi.hpp"

// What a row's button does.
struct SetupAction {
  enum class Kind {
    install,        // install the tap
    update,         // update the tap
    recheck,        // forget the install's outcome and rescan
    permission,     // the first button of a permission row (of `permission`)
    retry,          // re-read the permissions and raise setupTick
    pairBluetooth,  // open the desktop's Bluetooth settings
    playDemo,
    removeTap,
    resetAirPlay,
    lookForPi,
    stopLooking,
  };
  Kind kind = Kind::install;
  PermissionKind permission = PermissionKind::microphone;  // permission only

  static SetupAction of(Kind kind) { return {kind, PermissionKind::microphone}; }
  static SetupAction forPermission(PermissionKind kind) { return {Kind::permission, kind}; }
  bool operator==(const SetupAction&) const = default;
};

struct SetupButton {
  std::string label;
  SetupAction action;
  bool operator==(const SetupButton&) const = default;
};

// One row: a status dot (ok), the title with an optional word, the detail, and either a spinner
// (busy) or the primary button followed by the other buttons.
struct SetupRowModel {
  bool ok = false;
  std::string title;
  std::string detail;
  std::optional<std::string> word;
  std::optional<SetupButton> primary;
  std::vector<SetupButton> buttons;
  bool busy = false;
  bool operator==(const SetupRowModel&) const = default;
};

namespace SetupRows {

// ---- the sheet ----

inline constexpr std::string_view kHeaderTitle = "Set up your array";
inline constexpr std::string_view kHeaderSubtitle = "Three steps, once. Then your speakers play as one.";
inline constexpr std::string_view kOptionalFold = "Optional: now-playing art, the TV face, and a note on Bluetooth";
inline constexpr std::string_view kUpdatesFold = "Updates";
inline constexpr std::string_view kPairBluetooth = "Pair a Bluetooth speaker\u2026";
inline constexpr std::string_view kPlayDemo = "Play the demo";
inline constexpr std::string_view kPlayingDemo = "Playing the demo\u2026";

// "STEP n OF 3 · TITLE".
std::string stepLabel(const SetupSteps::Row& row);
// The footer's pill: "Done" while the tap is present, else "Skip for now".
std::string footerTitle(bool tapPresent);
// The scroll area's greatest height for a screen height (none: no screen).
double scrollHeight(std::optional<double> screenHeight);

// The install row of a plan.
SetupRowModel installRow(const TapInstaller::Plan& plan);
SetupAction actionFor(TapInstaller::Action action);
// The start row: step 3's row and the speakers awake; "Play the demo" only with one awake.
SetupRowModel startRow(const SetupSteps::Row& row, int speakersAwake, bool demoPlaying, bool demoStarting);
// The command that opens the desktop's Bluetooth settings: the first of the known settings
// programs that isOnPath finds; none when none is found.
std::optional<std::vector<std::string>> bluetoothSettingsCommand(const std::function<bool(const std::string&)>& isOnPath);

// ---- permissions ----

inline constexpr std::string_view kMicrophoneDeniedDetail =
    "The array can\u2019t play without it. Open Settings \u203a Privacy & Security \u203a Microphone, turn on "
    "Quillary, then press Retry. If it still says Denied, quit and reopen Quillary.";
inline constexpr std::string_view kRetry = "Retry";
// The optional permissions, in the order the fold shows them.
inline constexpr PermissionKind kOptionalKinds[] = {PermissionKind::automationMusic, PermissionKind::automationSpotify,
                                                    PermissionKind::screenRecording};

std::string permissionTitle(PermissionKind kind);
// A kind's buttons in a state.
std::vector<SetupButton> permissionButtons(PermissionKind kind, PermissionState state);
SetupRowModel permissionRow(PermissionKind kind, PermissionState state);
// The state a model holds for a kind (notYet without an entry).
PermissionState stateOf(const std::map<PermissionKind, PermissionState>& states, PermissionKind kind);
SetupRowModel bluetoothNote();

// ---- the extras ----

inline constexpr std::string_view kRemoveTitle = "Remove the system-audio tap";
inline constexpr std::string_view kRemoveButton = "Remove the tap\u2026";
inline constexpr std::string_view kRemoveWhileLive =
    "Stop the array first: removing the tap restarts the audio system. The Remove button appears here once the array "
    "is stopped.";
inline constexpr std::string_view kRemoveDryRun = "Dry run: nothing was removed. The commands were printed instead.";
inline constexpr std::string_view kRemoved =
    "Removed. To delete Quillary too, quit it and uninstall it with your package manager, or delete the folder you "
    "unpacked it into.";
inline constexpr std::string_view kRemoveQuestion = "Remove the system-audio tap?";
inline constexpr std::string_view kRemoveInformative =
    "Quillary can\u2019t hear your computer without the tap. The system will ask for an administrator\u2019s "
    "password, then restart the audio service: all sound pauses for a moment and moves to another output, and "
    "anything playing over AirPlay stops and needs starting again. You can install the tap again from Setup.";
inline constexpr std::string_view kRemoveConfirm = "Remove";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kResetButton = "Restart the audio service\u2026";
inline constexpr std::string_view kResetWhileLive =
    "Stop the array first: restarting the audio service pauses all sound. The Restart button appears here once the "
    "array is stopped.";
inline constexpr std::string_view kResetDryRun = "Dry run: nothing was restarted. The command was printed instead.";
inline constexpr std::string_view kResetQuestion = "Restart the audio service?";
inline constexpr std::string_view kResetInformative =
    "All sound on this computer pauses for a moment while PipeWire restarts and loads its AirPlay discovery once "
    "again; anything playing over AirPlay stops and needs starting again. The system will ask for an "
    "administrator\u2019s password.";
inline constexpr std::string_view kResetConfirm = "Restart";

// The remove row's default sentence, naming the folder the driver is installed in.
std::string removeDefaultDetail();
// The confirmation before the tap is removed: "Remove" is destructive and "Cancel" cancels, so
// Return and Escape both leave the tap in place.
Alert removeAlert();
// The confirmation before the audio service restarts: "Restart" is destructive and "Cancel"
// cancels, so Return and Escape both leave every sound playing.
Alert resetAlert();
// The remove row; none when no driver is installed and there is no note.
std::optional<SetupRowModel> removeTapRow(bool anyInstalled, bool live, const std::optional<std::string>& note);
// A count above 1.
bool piledUp(std::optional<int> count);
SetupRowModel airPlayRow(std::optional<int> count, bool live, const std::optional<std::string>& note);
// The node row over the node list's names, whether the list holds only the opt-in node, and the
// control the row offers.
SetupRowModel piNodeRow(const std::vector<std::string>& nodeNames, bool onlyOptInPi, NetNode::PiRowControl control);
std::vector<SetupButton> piRowButtons(NetNode::PiRowControl control);

}  // namespace SetupRows
