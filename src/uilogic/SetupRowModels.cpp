/*
 * Builds the setup rows, their buttons and the alerts as plain data from state passed in. Each
 * button pairs a label with a SetupAction, so a builder describes what a click asks for without
 * doing it. Fields a builder does not set keep SetupRowModel's defaults. While live is set, the
 * rows for removing the tap and for resetting a piled-up AirPlay swap their detail text and
 * withhold the button, and these two effects must stay in step.
 */
#include "uilogic/SetupRowModels.hpp"

#include <algorithm>

#include "model/AudioServiceHealth.hpp"

namespace SetupRows {

namespace {

// stepLabel prints this as the total, so it has to follow the number of steps.
constexpr int kStepCount = 3;
constexpr double kScrollReserve = 260;
constexpr double kScrollMost = 640;
constexpr double kScrollLeast = 360;
constexpr double kScrollWithoutScreen = 540;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // std::toupper accepts only unsigned char values and EOF, hence the unsigned parameter. Bytes
    // from 0x80 up belong to multi-byte UTF-8 characters and pass through unchanged.
    return c < 0x80 ? char(std::toupper(c)) : char(c);
  });
  return text;
}

SetupButton button(std::string_view label, SetupAction::Kind kind) {
  return {std::string(label), SetupAction::of(kind)};
}

}  // namespace

std::string stepLabel(const SetupSteps::Row& row) {
  return "STEP " + std::to_string(row.n) + " OF " + std::to_string(kStepCount) + " \u00B7 " + upper(row.title);
}

std::string footerTitle(bool tapPresent) { return tapPresent ? "Done" : "Skip for now"; }

double scrollHeight(std::optional<double> screenHeight) {
  if (!screenHeight) return kScrollWithoutScreen;
  // The lower bound is applied last and wins. A screen of 800 gives 540, one of 1200 is capped at
  // 640, and one of 500 gets 360 although only 240 remain after the reserve.
  return std::max(std::min(*screenHeight - kScrollReserve, kScrollMost), kScrollLeast);
}

SetupAction actionFor(TapInstaller::Action action) {
  switch (action) {
    case TapInstaller::Action::install: return SetupAction::of(SetupAction::Kind::install);
    case TapInstaller::Action::update: return SetupAction::of(SetupAction::Kind::update);
    case TapInstaller::Action::recheck: return SetupAction::of(SetupAction::Kind::recheck);
  }
  return SetupAction::of(SetupAction::Kind::recheck);
}

SetupRowModel installRow(const TapInstaller::Plan& plan) {
  SetupRowModel row;
  row.ok = plan.done;
  row.title = plan.title;
  row.detail = plan.detail;
  // Label and action come from the same plan entry, so the text and the click cannot drift apart.
  if (plan.primary) row.primary = SetupButton{std::string(TapInstaller::label(*plan.primary)), actionFor(*plan.primary)};
  for (auto action : plan.secondary) row.buttons.push_back({std::string(TapInstaller::label(action)), actionFor(action)});
  row.busy = plan.busy;
  return row;
}

SetupRowModel startRow(const SetupSteps::Row& step, int speakersAwake, bool demoPlaying, bool demoStarting) {
  SetupRowModel row;
  row.ok = step.done;
  row.title = step.title;
  row.detail = step.detail;
  row.buttons.push_back(button(kPairBluetooth, SetupAction::Kind::pairBluetooth));
  // The demo button needs at least one speaker awake. Starting already counts as playing for the
  // label, while the action stays playDemo either way.
  if (speakersAwake >= 1)
    row.buttons.push_back(button(demoPlaying || demoStarting ? kPlayingDemo : kPlayDemo, SetupAction::Kind::playDemo));
  return row;
}

std::optional<std::vector<std::string>> bluetoothSettingsCommand(
    const std::function<bool(const std::string&)>& isOnPath) {
  // Order is preference: the first program found on the path wins and is returned with its
  // arguments.
  static const std::vector<std::vector<std::string>> candidates = {
      {"gnome-control-center", "bluetooth"},
      {"systemsettings", "kcm_bluetooth"},
      {"blueman-manager"},
  };
  for (const auto& command : candidates) {
    // An empty isOnPath would throw when called; testing it first makes that case end in no
    // command.
    if (isOnPath && isOnPath(command.front())) return command;
  }
  return std::nullopt;
}

std::string permissionTitle(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone: return "Microphone";
    case PermissionKind::automationMusic: return "Music";
    case PermissionKind::automationSpotify: return "Spotify";
    case PermissionKind::screenRecording: return "Screen Recording";
  }
  return {};
}

std::vector<SetupButton> permissionButtons(PermissionKind kind, PermissionState state) {
  std::vector<SetupButton> out;
  // No title means no button for this state.
  if (auto title = Permissions::buttonTitle(kind, state)) out.push_back({*title, SetupAction::forPermission(kind)});
  // Only a denied microphone gets Retry, placed after the title button when there is one.
  if (kind == PermissionKind::microphone && state == PermissionState::denied)
    out.push_back(button(kRetry, SetupAction::Kind::retry));
  return out;
}

SetupRowModel permissionRow(PermissionKind kind, PermissionState state) {
  SetupRowModel row;
  row.ok = state == PermissionState::allowed;
  row.title = permissionTitle(kind);
  // Same condition as for Retry in permissionButtons, so this detail and that button appear
  // together.
  row.detail = kind == PermissionKind::microphone && state == PermissionState::denied
                   ? std::string(kMicrophoneDeniedDetail)
                   : Permissions::sentence(kind);
  row.word = Permissions::word(state);
  row.buttons = permissionButtons(kind, state);
  return row;
}

PermissionState stateOf(const std::map<PermissionKind, PermissionState>& states, PermissionKind kind) {
  auto it = states.find(kind);
  // A kind without an entry counts as not asked yet rather than as denied. The lookup uses find
  // because operator[] would insert and does not work on a const map.
  return it == states.end() ? PermissionState::notYet : it->second;
}

// Sets neither ok nor any buttons: the row only informs.
SetupRowModel bluetoothNote() {
  SetupRowModel row;
  row.title = SetupSteps::bluetoothTitle;
  row.detail = SetupSteps::bluetoothDetail;
  row.word = std::string(SetupSteps::bluetoothWord);
  return row;
}

Alert removeAlert() {
  return Alert{std::string(kRemoveQuestion), std::string(kRemoveInformative),
               {{std::string(kRemoveConfirm), AlertButton::Role::destructive},
                {std::string(kCancel), AlertButton::Role::cancel}}};
}

Alert resetAlert() {
  return Alert{std::string(kResetQuestion), std::string(kResetInformative),
               {{std::string(kResetConfirm), AlertButton::Role::destructive},
                {std::string(kCancel), AlertButton::Role::cancel}}};
}

std::string removeDefaultDetail() {
  // Starting from a std::string lets the pieces be joined with +, which two bare literals do not
  // allow.
  return std::string("Before you delete Quillary, remove its system-audio tap here. The system asks for an "
                     "administrator\u2019s password; the app then takes ") +
         TapInstaller::kInstalledName + " out of " + TapInstaller::kFragmentFolder +
         " and restarts the audio service: all sound pauses for a moment, and anything playing over AirPlay stops "
         "and needs starting again.";
}

std::optional<SetupRowModel> removeTapRow(bool anyInstalled, bool live, const std::optional<std::string>& note) {
  // A note alone keeps the row, so its text can still be read once nothing is installed.
  if (!anyInstalled && !note) return std::nullopt;
  SetupRowModel row;
  row.title = kRemoveTitle;
  // The live text hides a note, and a note replaces the default instructions.
  row.detail = live ? std::string(kRemoveWhileLive) : note ? *note : removeDefaultDetail();
  if (anyInstalled && !live) row.buttons.push_back(button(kRemoveButton, SetupAction::Kind::removeTap));
  return row;
}

// An unknown count is not a pile-up, and neither is exactly one.
bool piledUp(std::optional<int> count) { return count && *count > 1; }

SetupRowModel airPlayRow(std::optional<int> count, bool live, const std::optional<std::string>& note) {
  const auto verdict = AudioServiceHealth::verdict(count);
  SetupRowModel row;
  row.ok = verdict.fine;
  row.title = verdict.headline;
  // With a count of 3, live shows the warning and no button; otherwise the note or the verdict's
  // explanation appears with the reset button. With a count of 1, live changes nothing and a note
  // is still shown.
  if (piledUp(count) && live)
    row.detail = kResetWhileLive;
  else
    row.detail = note ? *note : verdict.explanation;
  if (piledUp(count) && !live) row.buttons.push_back(button(kResetButton, SetupAction::Kind::resetAirPlay));
  return row;
}

std::vector<SetupButton> piRowButtons(NetNode::PiRowControl control) {
  switch (control) {
    case NetNode::PiRowControl::optIn: return {button("Look for a Pi node", SetupAction::Kind::lookForPi)};
    case NetNode::PiRowControl::optOut: return {button("Stop looking", SetupAction::Kind::stopLooking)};
    case NetNode::PiRowControl::none: return {};
  }
  return {};
}

SetupRowModel piNodeRow(const std::vector<std::string>& nodeNames, bool onlyOptInPi, NetNode::PiRowControl control) {
  SetupRowModel row;
  // An empty list offers the opt-in whatever control says.
  if (nodeNames.empty()) {
    row.title = "Wi-Fi Pi node";
    row.word = "Off";
    row.detail =
        "Optional. A Raspberry Pi running the Quillary node can join over your home network. The app looks for one "
        "only after you turn this on, then checks your network for the Pi node every few seconds.";
    row.buttons = piRowButtons(NetNode::PiRowControl::optIn);
    return row;
  }
  row.ok = true;
  row.word = "On";
  // Here too control is ignored: the row always offers to stop looking, and the node's name is not
  // shown.
  if (onlyOptInPi) {
    row.title = "Wi-Fi Pi node";
    row.detail =
        "Checking your network for the Pi node every few seconds. When it answers, it appears on the stage.";
    row.buttons = piRowButtons(NetNode::PiRowControl::optOut);
    return row;
  }
  row.title = "Wi-Fi nodes";
  std::string names;
  // The separator goes before every name but the first, so two names A and B give "2 on this
  // computer’s list: A, B."
  for (std::size_t i = 0; i < nodeNames.size(); ++i) names += (i ? ", " : "") + nodeNames[i];
  row.detail = std::to_string(nodeNames.size()) + " on this computer\u2019s list: " + names + ". " +
               "Phones join by pairing from the phone remote.";
  // At most one of these two sentences is added, matching the button from piRowButtons; with none
  // there is neither sentence nor button.
  if (control == NetNode::PiRowControl::optIn) row.detail += " A Raspberry Pi node joins only after you look for one.";
  if (control == NetNode::PiRowControl::optOut)
    row.detail += " The app also checks your network for the Pi node every few seconds.";
  row.buttons = piRowButtons(control);
  return row;
}

}  // namespace SetupRows
