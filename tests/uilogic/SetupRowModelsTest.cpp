/*
 * Checks the row models of the setup screen as plain data: titles, status words, details, buttons
 * and the actions behind them. Each row is built by a SetupRows function from values passed in, so
 * no installer, audio service or permission prompt has to run. Tables cover the input
 * combinations, and rowLabels turns a row into a list of strings that can be compared whole. Where
 * a row takes its text from another rule, such as the audio service verdict, the expectation calls
 * that rule instead of copying its words.
 */
#include <gtest/gtest.h>

#include <set>

#include "model/AudioServiceHealth.hpp"
#include "uilogic/SetupRowModels.hpp"

namespace {

using Kind = SetupAction::Kind;

// Puts the primary button first and the others after it in row order. The result no longer tells
// which was primary, so tests that care check row.primary separately.
std::vector<std::string> rowLabels(const SetupRowModel& row) {
  std::vector<std::string> out;
  if (row.primary) out.push_back(row.primary->label);
  for (const auto& b : row.buttons) out.push_back(b.label);
  return out;
}

TEST(SetupRowModels, StepLabelsScrollHeightAndFooter) {
  const auto rows = SetupSteps::rows({false, false, 0});
  EXPECT_EQ(SetupRows::stepLabel(rows[0]), "STEP 1 OF 3 \u00B7 INSTALL THE TAP");
  EXPECT_EQ(SetupRows::stepLabel(rows[1]), "STEP 2 OF 3 \u00B7 ALLOW THE MICROPHONE");
  EXPECT_EQ(SetupRows::stepLabel(rows[2]), "STEP 3 OF 3 \u00B7 PRESS START");

  // The pairs fit screen height less 260, held between 360 and 640: 700 gives 440, 500 would give
  // 240 and is raised to 360, 1200 would give 940 and is cut to 640. With no known screen the
  // height is 540.
  const std::vector<std::pair<std::optional<double>, double>> heights = {
      {700, 440}, {1200, 640}, {500, 360}, {900, 640}, {std::nullopt, 540}};
  for (const auto& [screen, most] : heights) EXPECT_EQ(SetupRows::scrollHeight(screen), most);

  EXPECT_EQ(SetupRows::footerTitle(true), "Done");
  EXPECT_EQ(SetupRows::footerTitle(false), "Skip for now");
}

// The plan's primary action becomes the row's primary button and its secondary actions become the
// ordinary buttons, with the action kinds carried across. The status word stays unset.
TEST(SetupRowModels, InstallRowCarriesThePlan) {
  TapInstaller::Plan plan;
  plan.title = "Driver";
  plan.detail = "Not installed.";
  plan.primary = TapInstaller::Action::install;
  plan.secondary = {TapInstaller::Action::recheck};
  const auto row = SetupRows::installRow(plan);
  EXPECT_EQ(rowLabels(row), (std::vector<std::string>{"Install the system-audio tap", "Re-check"}));
  EXPECT_EQ(row.primary->action.kind, Kind::install);
  EXPECT_EQ(row.buttons[0].action.kind, Kind::recheck);
  EXPECT_FALSE(row.word);

  // The same plan is changed and reused; busy and done are independent flags that reach the row as
  // busy and ok together.
  plan.primary = TapInstaller::Action::update;
  plan.busy = true;
  plan.done = true;
  const auto busy = SetupRows::installRow(plan);
  EXPECT_EQ(busy.primary->action.kind, Kind::update);
  EXPECT_TRUE(busy.busy);
  EXPECT_TRUE(busy.ok);
}

// With no speaker awake there is nothing to play on, so the demo button is left out even while
// playing is set. From one speaker on it appears, and either playing or starting switches its
// label.
TEST(SetupRowModels, StartButtonsFollowTheAwakeSpeakersAndTheDemo) {
  const auto step = SetupSteps::rows({true, true, 0})[2];
  struct Case {
    int awake;
    bool playing, starting;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {0, false, false, {"Pair a Bluetooth speaker\u2026"}},
      {0, true, false, {"Pair a Bluetooth speaker\u2026"}},
      {1, false, false, {"Pair a Bluetooth speaker\u2026", "Play the demo"}},
      {2, false, true, {"Pair a Bluetooth speaker\u2026", "Playing the demo\u2026"}},
      {2, true, false, {"Pair a Bluetooth speaker\u2026", "Playing the demo\u2026"}},
  };
  for (const auto& c : cases) {
    const auto row = SetupRows::startRow(step, c.awake, c.playing, c.starting);
    EXPECT_EQ(rowLabels(row), c.labels) << c.awake;
    // Neither button is promoted to primary, so both labels come from row.buttons and pairing
    // stays at index 0.
    EXPECT_FALSE(row.primary);
    EXPECT_FALSE(row.word);
    EXPECT_EQ(row.title, "Press Start");
    // The rows for zero awake speakers have a single button, so index 1 exists only after this
    // check. The action stays playDemo under both labels.
    if (row.buttons.size() == 2) {
      EXPECT_EQ(row.buttons[1].action.kind, Kind::playDemo);
    }
  }
}

TEST(SetupRowModels, BluetoothSettingsTakeTheFirstProgramFound) {
  // Builds a fake program lookup. The inner lambda copies the set, because the parameter it comes
  // from is gone by the time the lookup is called.
  auto only = [](std::set<std::string> found) {
    return [found](const std::string& name) { return found.count(name) > 0; };
  };
  using Command = std::optional<std::vector<std::string>>;
  // Preference runs gnome-control-center, systemsettings, blueman-manager, whatever else is
  // installed. The result is the program followed by its arguments as separate strings, and
  // nullopt when none is found.
  EXPECT_EQ(SetupRows::bluetoothSettingsCommand(only({"blueman-manager"})), Command({"blueman-manager"}));
  EXPECT_EQ(SetupRows::bluetoothSettingsCommand(only({"blueman-manager", "systemsettings"})),
            Command({"systemsettings", "kcm_bluetooth"}));
  EXPECT_EQ(SetupRows::bluetoothSettingsCommand(only({"gnome-control-center", "systemsettings"})),
            Command({"gnome-control-center", "bluetooth"}));
  EXPECT_EQ(SetupRows::bluetoothSettingsCommand(only({})), std::nullopt);
}

// The arguments are installed, live and the note of the last attempt. With none of them set there
// is no row at all, which is why the function returns an optional.
TEST(SetupRowModels, RemoveRowNamesTheRealFolderAndFollowsInstallLiveAndNote) {
  EXPECT_FALSE(SetupRows::removeTapRow(false, false, std::nullopt));
  const auto idle = SetupRows::removeTapRow(true, false, std::nullopt);
  // Stops the test here if the row is absent, since the lines below dereference it.
  ASSERT_TRUE(idle);
  EXPECT_NE(idle->detail.find("takes 50-quillary-tap.conf out of /etc/pipewire/pipewire.conf.d and restarts"), std::string::npos);
  EXPECT_EQ(rowLabels(*idle), (std::vector<std::string>{"Remove the tap\u2026"}));
  EXPECT_FALSE(idle->ok);

  // Live audio wins over the note: the detail explains the block instead of showing "note", and
  // the button disappears so the tap can't be removed under a running array.
  const auto live = SetupRows::removeTapRow(true, true, std::string("note"));
  EXPECT_EQ(live->detail, SetupRows::kRemoveWhileLive);
  EXPECT_TRUE(live->buttons.empty());

  // After a removal the tap is no longer installed, yet the note keeps the row present so the user
  // sees the outcome. There is nothing left to remove, hence no button.
  const auto removed = SetupRows::removeTapRow(false, false, std::string(SetupRows::kRemoved));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->detail, SetupRows::kRemoved);
  EXPECT_TRUE(removed->buttons.empty());
}

// The detail is chosen in order: the live warning, then the note, then the verdict's explanation.
// The restart button appears for a count of 4 while not live, and not for 0, 1 or an unknown
// count.
TEST(SetupRowModels, AirPlayRowByCount) {
  struct Case {
    std::optional<int> count;
    bool live;
    std::optional<std::string> note;
    std::string detail;  // empty: the verdict's explanation
    bool reset;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt, "", false},
      {0, false, std::nullopt, "", false},
      {1, false, std::string("old"), "old", false},
      {4, false, std::nullopt, "", true},
      {4, false, std::string("failed"), "failed", true},
      {4, true, std::string("failed"), std::string(SetupRows::kResetWhileLive), false},
  };
  for (const auto& c : cases) {
    const auto row = SetupRows::airPlayRow(c.count, c.live, c.note);
    // Taking the verdict from the real function means this test checks that headline, fine flag
    // and explanation are passed through, and stays valid if their wording changes.
    const auto verdict = AudioServiceHealth::verdict(c.count);
    EXPECT_EQ(row.title, verdict.headline);
    EXPECT_EQ(row.ok, verdict.fine);
    EXPECT_EQ(row.detail, c.detail.empty() ? verdict.explanation : c.detail) << verdict.headline;
    EXPECT_EQ(row.buttons.size(), c.reset ? 1u : 0u) << verdict.headline;
  }
  // The button says what it does, and its confirmation that every sound pauses; Return cancels.
  EXPECT_EQ(rowLabels(SetupRows::airPlayRow(4, false, std::nullopt)),
            (std::vector<std::string>{"Restart the audio service\u2026"}));
  // Comparing the buttons as a list fixes their order and roles as well as their labels.
  const Alert alert = SetupRows::resetAlert();
  EXPECT_EQ(alert.message, "Restart the audio service?");
  EXPECT_TRUE(alert.informative.starts_with("All sound on this computer pauses for a moment")) << alert.informative;
  EXPECT_EQ(alert.buttons, (std::vector<AlertButton>{{"Restart", AlertButton::Role::destructive},
                                                     {"Cancel", AlertButton::Role::cancel}}));
}

// The node list sets the title, and the control value alone picks the button: optIn offers to
// look, optOut offers to stop, none offers nothing.
TEST(SetupRowModels, NodeRowByList) {
  const auto empty = SetupRows::piNodeRow({}, false, NetNode::PiRowControl::optIn);
  EXPECT_EQ(empty.title, "Wi-Fi Pi node");
  EXPECT_EQ(empty.word, "Off");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(rowLabels(empty), (std::vector<std::string>{"Look for a Pi node"}));

  const auto pi = SetupRows::piNodeRow({"Pi node"}, true, NetNode::PiRowControl::optOut);
  EXPECT_EQ(pi.word, "On");
  EXPECT_TRUE(pi.ok);
  EXPECT_EQ(rowLabels(pi), (std::vector<std::string>{"Stop looking"}));

  // Names are joined in the order given, not sorted: Den stays ahead of Attic. The count in the
  // text is the length of this list.
  const std::vector<std::string> names = {"Den", "Attic", "Porch"};
  const std::string head = "3 on this computer\u2019s list: Den, Attic, Porch. Phones join by pairing from the phone "
                           "remote.";
  struct Case {
    NetNode::PiRowControl control;
    std::string suffix;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {NetNode::PiRowControl::optIn, " A Raspberry Pi node joins only after you look for one.", {"Look for a Pi node"}},
      {NetNode::PiRowControl::optOut, " The app also checks your network for the Pi node every few seconds.",
       {"Stop looking"}},
      {NetNode::PiRowControl::none, "", {}},
  };
  for (const auto& c : cases) {
    const auto row = SetupRows::piNodeRow(names, false, c.control);
    EXPECT_EQ(row.title, "Wi-Fi nodes");
    EXPECT_EQ(row.detail, head + c.suffix);
    EXPECT_EQ(rowLabels(row), c.labels);
  }
}

// Crosses four permission kinds with five states, twenty rows in total. The word and ok flag
// depend on the state alone, the title on the kind alone, and the buttons on both.
TEST(SetupPermissionRows, EveryKindInEveryState) {
  struct Expect {
    PermissionState state;
    std::string word;
    bool ok;
  };
  const std::vector<Expect> states = {
      {PermissionState::allowed, "Allowed", true},
      {PermissionState::notYet, "Not yet", false},
      {PermissionState::denied, "Denied \u2014 open Settings", false},
      {PermissionState::notRunning, "Open the app to check", false},
      {PermissionState::notInstalled, "Not installed", false},
  };
  const std::map<PermissionKind, std::pair<std::string, std::string>> kinds = {
      {PermissionKind::microphone, {"Microphone", "Allow Microphone"}},
      {PermissionKind::automationMusic, {"Music", "Allow Music"}},
      {PermissionKind::automationSpotify, {"Spotify", "Allow Spotify"}},
      {PermissionKind::screenRecording, {"Screen Recording", "Allow Screen Recording"}},
  };
  for (const auto& [kind, texts] : kinds) {
    for (const auto& e : states) {
      const auto row = SetupRows::permissionRow(kind, e.state);
      // Adds kind and state to a failure message, which would otherwise not tell which of the
      // combinations broke.
      SCOPED_TRACE(texts.first + " / " + e.word);
      EXPECT_EQ(row.title, texts.first);
      EXPECT_EQ(row.word, e.word);
      EXPECT_EQ(row.ok, e.ok);
      EXPECT_FALSE(row.primary);
      EXPECT_FALSE(row.busy);
      // Stays empty for allowed, notRunning's neighbour notInstalled included, where no button
      // would help.
      std::vector<std::string> expected;
      if (e.state == PermissionState::notYet) expected = {texts.second};
      if (e.state == PermissionState::denied) expected = {"Open Settings"};
      // Retry is appended after Open Settings, which keeps the permission's own action at index 0
      // as checked below.
      if (e.state == PermissionState::denied && kind == PermissionKind::microphone) expected.push_back("Retry");
      if (e.state == PermissionState::notRunning) expected = {"Check again"};
      EXPECT_EQ(rowLabels(row), expected);
      if (!row.buttons.empty()) {
        EXPECT_EQ(row.buttons[0].action, SetupAction::forPermission(kind));
      }
      // A denied microphone is the one combination that replaces the kind's usual sentence with
      // its own detail.
      const bool retrySentence = kind == PermissionKind::microphone && e.state == PermissionState::denied;
      EXPECT_EQ(row.detail, retrySentence ? std::string(SetupRows::kMicrophoneDeniedDetail) : Permissions::sentence(kind));
    }
  }
  EXPECT_EQ(SetupRows::permissionRow(PermissionKind::microphone, PermissionState::denied).buttons[1].action.kind,
            Kind::retry);
  // A kind missing from the map reads as not yet asked, not as denied.
  EXPECT_EQ(SetupRows::stateOf({}, PermissionKind::automationMusic), PermissionState::notYet);

  const auto note = SetupRows::bluetoothNote();
  EXPECT_EQ(note.title, "Bluetooth");
  EXPECT_EQ(note.word, "The system may ask later");
  EXPECT_FALSE(note.ok);
  EXPECT_TRUE(rowLabels(note).empty());
}

}  // namespace
