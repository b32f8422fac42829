/*
 * Compares the permission lookups with fixed expectations and turns mismatches into short labels.
 * permissionChoreography passes one label vector through five groups that only append to it, so a
 * mismatch in one group does not stop the next. The groups share no other state, and their order
 * sets just the order of the labels in the report. An empty vector at the end is the pass;
 * otherwise the labels are joined into the failure detail.
 */
#include "diagnostics/harness/app/HarnessChecksPermissions.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "appservices/Permissions.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "model/SetupSteps.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

constexpr char kPermissionsPassDetail[] =
    "mic/automation/screen states \u2192 Allowed / Not yet / Denied (+ not running, not installed); unreadable never "
    "Allowed; one action per state; three exact Privacy panes; Bluetooth not asked";
// The common front of the expected addresses; panes() appends a pane name straight after the
// question mark.
constexpr char kSecurityAddress[] = "x-apple.systempreferences:com.apple.preference.security?";

std::string name(PermissionKind kind) { return std::string(toString(kind)); }

void automationStates(std::vector<std::string>& labels) {
  struct Case {
    int32_t status;
    bool installed;
    PermissionState want;
    bool onlyNotAllowed;  // any state but allowed will do
    const char* label;
  };
  const Case cases[] = {
      {0, true, PermissionState::allowed, false, "auto granted"},
      {-1743, true, PermissionState::denied, false, "auto -1743"},
      {-1744, true, PermissionState::notYet, false, "auto -1744"},
      {-600, true, PermissionState::notRunning, false, "auto -600"},
      {-50, true, PermissionState::allowed, true, "auto unreadable allowed"},
      {0, false, PermissionState::notInstalled, false, "auto not installed"},
  };
  for (const auto& c : cases) {
    const PermissionState got = Permissions::automationState(c.status, c.installed);
    // With onlyNotAllowed set, want is not compared at all: the -50 row fails only if the answer
    // is allowed, while the -1743 row fails on anything but denied.
    if (c.onlyNotAllowed ? got == PermissionState::allowed : got != c.want) labels.push_back(c.label);
  }
}

void words(std::vector<std::string>& labels) {
  const std::string denied = Permissions::word(PermissionState::denied);
  // The denied word sends the user to the settings application, whatever it is called here.
  if (Permissions::word(PermissionState::allowed) != "Allowed" || Permissions::word(PermissionState::notYet) != "Not yet" ||
      !denied.starts_with("Denied") || denied.find("Settings") == std::string::npos)
    labels.push_back("words");
  const PermissionState all[] = {PermissionState::allowed, PermissionState::notYet, PermissionState::denied,
                                 PermissionState::notRunning, PermissionState::notInstalled};
  // The set drops repeats, so two states that share a word leave fewer than five entries and the
  // sizes differ.
  std::set<std::string> distinct;
  for (PermissionState s : all) distinct.insert(Permissions::word(s));
  if (distinct.size() != std::size(all)) labels.push_back("words not distinct");
}

void actions(std::vector<std::string>& labels) {
  // The denied button is one title for every kind: it opens the settings application.
  const auto settingsTitle = Permissions::buttonTitle(PermissionKind::microphone, PermissionState::denied);
  // The title is optional, so it is tested before it is dereferenced. If this one title is missing
  // or badly worded, the loop below reports the settings button of every kind.
  const bool settingsTitleSound =
      settingsTitle && settingsTitle->starts_with("Open ") && settingsTitle->ends_with("Settings");
  for (PermissionKind kind : kAllPermissionKinds) {
    // An allowed permission must offer no button, so a title of any wording fails here.
    if (Permissions::buttonTitle(kind, PermissionState::allowed)) labels.push_back(name(kind) + " button when allowed");
    const auto request = Permissions::buttonTitle(kind, PermissionState::notYet);
    if (!request || !request->starts_with("Allow ")) labels.push_back(name(kind) + " request button");
    // Compares optionals, so a kind with no denied title also differs from the shared one.
    if (!settingsTitleSound || Permissions::buttonTitle(kind, PermissionState::denied) != settingsTitle)
      labels.push_back(name(kind) + " settings button");
  }
}

void panes(std::vector<std::string>& labels) {
  // Both automation kinds expect the same pane, which is why four kinds lead to three addresses.
  const std::pair<PermissionKind, const char*> table[] = {
      {PermissionKind::microphone, "Privacy_Microphone"},
      {PermissionKind::automationMusic, "Privacy_Automation"},
      {PermissionKind::automationSpotify, "Privacy_Automation"},
      {PermissionKind::screenRecording, "Privacy_ScreenCapture"},
  };
  for (const auto& [kind, pane] : table) {
    const std::string url = Permissions::settingsURL(kind);
    if (url != std::string(kSecurityAddress) + pane) labels.push_back(name(kind) + " url " + url);
  }
}

void targetsAndSentences(std::vector<std::string>& labels) {
  // The microphone has no target application, so its lookup must return an empty optional; the
  // other two must match exactly.
  if (automationBundleID(PermissionKind::automationMusic) != std::optional<std::string>("com.apple.Music") ||
      automationBundleID(PermissionKind::automationSpotify) != std::optional<std::string>("com.spotify.client") ||
      automationBundleID(PermissionKind::microphone))
    labels.push_back("bundle ids");
  for (PermissionKind kind : kAllPermissionKinds) {
    const std::string s = Permissions::sentence(kind);
    // A sentence must be a single line that ends with a full stop and keeps the term TCC out of
    // the user's sight.
    if (s.empty() || !s.ends_with(".") || s.find("TCC") != std::string::npos || s.find('\n') != std::string::npos)
      labels.push_back(name(kind) + " copy");
  }
  if (Permissions::sentence(PermissionKind::screenRecording).find("nothing is recorded or sent") == std::string::npos)
    labels.push_back("screen copy");
  if (!SetupSteps::bluetoothDetail.starts_with("Not asked")) labels.push_back("bluetooth copy");
}

}  // namespace

Outcome permissionChoreography() {
  std::vector<std::string> labels;
  automationStates(labels);
  words(labels);
  actions(labels);
  panes(labels);
  targetsAndSentences(labels);
  if (labels.empty()) return {true, kPermissionsPassDetail, {}};
  return {false, HarnessText::failures(labels), {}};
}

}  // namespace HarnessChecks
