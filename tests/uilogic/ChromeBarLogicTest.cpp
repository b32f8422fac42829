/*
 * Pins what the chrome bar displays: level and percent texts, the start button with its tooltip
 * and failure help, the state dot, meter bars, task chip and log path. The start tests build a
 * StartInputs from one ready state, change a few fields and pass the same value to
 * startButtonFace, startTooltip and startFailureHelp, so the three answers are checked against
 * each other's situation. Colours are compared by address, which means the rules must hand out the
 * shared D tokens and not copies.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "support/CommaLocale.hpp"
#include "support/TempDir.hpp"
#include "uilogic/ChromeBarRules.hpp"

namespace R = ChromeBarRules;
using Mic = PermissionProbe::MicAuthorization;

namespace {

// Leaves kind unset, which is what makes the failure count as a failed start; a test that wants a
// task's failure sets kind afterwards.
AppStoreRules::TaskFailure startFailure(std::string message) {
  AppStoreRules::TaskFailure f;
  f.message = std::move(message);
  return f;
}

// Ready to start: the tap present, something routed, idle.
R::StartInputs idle() {
  R::StartInputs in;
  in.canStart = true;
  in.tapPresent = true;
  in.statusLabel = "Idle";
  return in;
}

}  // namespace

TEST(ChromeBarLogic, MasterTextKeepsItsDecimalPointInAnyLocale) {
  TempDir dir;
  const std::string comma = privateCommaLocale(dir);
  // When no comma locale could be made the name is empty, and the cases still run in the current
  // locale, checking the values but not the independence from the locale.
  if (!comma.empty()) std::setlocale(LC_ALL, comma.c_str());
  // The level is 20 * log10(value): 0.0006 gives -64.4 and 0.5 gives -6.0. Values up to 0.0005
  // read as minus infinity, as does NaN below.
  const std::pair<double, const char*> cases[] = {
      {0, "\u2212\u221E dB"}, {0.0005, "\u2212\u221E dB"}, {0.0006, "-64.4 dB"},
      {0.5, "-6.0 dB"},       {0.8, "-1.9 dB"},            {1, "0.0 dB"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(R::masterLevelText(value), text) << value;
  EXPECT_EQ(R::masterLevelText(std::nan("")), "\u2212\u221E dB");
  // The locale and the environment belong to the whole process, so both are put back for tests
  // that run later.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(ChromeBarLogic, PercentRoundsHalvesAwayAndShowsZeroForNonFinite) {
  // 0.125 is exact in binary, so 12.5 is a true tie: 13% proves rounding away from zero, where
  // rounding to even would give 12%.
  const std::pair<double, const char*> cases[] = {
      {0, "0%"},    {0.125, "13%"}, {0.456, "46%"}, {0.995, "100%"}, {1, "100%"},
      {std::numeric_limits<double>::quiet_NaN(), "0%"}, {std::numeric_limits<double>::infinity(), "0%"},
  };
  for (const auto& [fraction, text] : cases) EXPECT_EQ(R::percentText(fraction), text) << fraction;
}

TEST(ChromeBarLogic, StartFailureFixTable) {
  // An empty fix means no advice is added to the message. The settings-file row shows that the
  // word "settings" alone does not count as directions, and the upper-case row that matching
  // ignores case.
  const std::pair<const char*, const char*> cases[] = {
      {"Audio-capture permission is off \u2014 enable Quillary under Settings \u2192 Privacy & Security", ""},
      {"The settings file could not be read", "Press Start again; if it fails twice, check that every speaker in the "
                                              "array is switched on and connected."},
      {"Press Start again after the update", ""},
      {"Assign channel roles first", ""},
      {"The array needs at least one speaker", ""},
      {"DEVICE NOT FOUND: usb-1", "Reconnect that speaker or take it out of the array, then press Start again."},
      {"The aggregate could not be built",
       "Press Start again; if it fails twice, check that every speaker in the array is switched on and connected."},
  };
  for (const auto& [message, fix] : cases) EXPECT_EQ(R::startFailureFix(message), fix) << message;
}

// Every row: the inputs, then the button's label, enabled state, opacity and tooltip, and the
// pill's help.
TEST(ChromeBarLogic, StartButtonAndHelpRules) {
  struct Case {
    const char* name;
    R::StartInputs in;
    const char* label;
    bool enabled;
    std::string tooltip;
    std::optional<std::string> help;
  };
  // canStart is false with no task and no blockedReason, which leaves the general routing advice
  // as the tooltip.
  R::StartInputs nothingRouted = idle();
  nothingRouted.canStart = false;
  R::StartInputs nodesAlone = nothingRouted;
  // A specific reason replaces the general routing advice in the tooltip.
  nodesAlone.blockedReason = "The loopback node needs at least one wired or Bluetooth speaker in the array";
  R::StartInputs starting = nothingRouted;
  starting.starting = true;
  // An earlier failure is kept here on purpose: while starting, it must not appear as help.
  starting.lastFailure = startFailure("Device not found: usb-1");
  starting.statusLabel = "Starting\u2026";
  // Everything that would hold back a start is set, yet a live array must still offer an enabled
  // Stop.
  R::StartInputs liveTask = idle();
  liveTask.live = true;
  liveTask.canStart = false;
  liveTask.task = TaskKind::tun;
  liveTask.microphone = Mic::denied;
  liveTask.statusLabel = "Live · 2 speakers";
  R::StartInputs micDenied = idle();
  micDenied.microphone = Mic::denied;
  R::StartInputs micRestricted = idle();
  micRestricted.microphone = Mic::restricted;
  R::StartInputs micUndecided = idle();
  micUndecided.microphone = Mic::notDetermined;
  micUndecided.task = TaskKind::cal;
  micUndecided.canStart = false;
  // Built from the denied microphone, so both problems are present and the tap's advice must win.
  R::StartInputs noTap = micDenied;
  noTap.tapPresent = false;
  R::StartInputs failed = idle();
  failed.statusLabel = "Idle · start failed";
  // The trailing newline must be trimmed before the fix is joined on with a single space, as
  // deviceHelp below spells out.
  failed.lastFailure = startFailure("Device not found: usb-1\n");
  R::StartInputs pressAgain = failed;
  // Both ends need trimming, including a no-break space that plain ASCII trimming would leave. The
  // message already says what to do, so no fix follows.
  pressAgain.lastFailure = startFailure("  The output changed. Press Start again.\u00A0");
  R::StartInputs taskFailure = failed;
  // With a task kind set, the failure belongs to that task and the start button ignores it,
  // although the status still says "start failed".
  taskFailure.lastFailure->kind = TaskKind::reb;
  R::StartInputs otherStatus = failed;
  // The reverse case: a start failure is stored, but without "start failed" in the status label it
  // is not reported.
  otherStatus.statusLabel = "Idle";

  const std::string deviceHelp =
      "Start failed: Device not found: usb-1 Reconnect that speaker or take it out of the array, then press Start again.";
  const Case cases[] = {
      {"nothing routed", nothingRouted, "Start", false, "Route at least one channel first", std::nullopt},
      {"nodes alone", nodesAlone, "Start", false, nodesAlone.blockedReason, std::nullopt},
      {"starting", starting, "Starting\u2026", false, "Route at least one channel first", std::nullopt},
      {"live with a task", liveTask, "Stop", true, "Stop routing", std::nullopt},
      {"microphone denied", micDenied, "Start", true,
       "Microphone access is off, so the array can't hear your computer \u2014 allow it in Setup", std::nullopt},
      {"microphone restricted", micRestricted, "Start", true,
       "Microphone access is off, so the array can't hear your computer \u2014 allow it in Setup", std::nullopt},
      {"microphone undecided, task", micUndecided, "Start", false, "Wait for the running task to finish", std::nullopt},
      {"no tap", noTap, "Start", true, "Connect system audio first \u2014 open Setup from the File menu", std::nullopt},
      {"device not found", failed, "Start", true, "Start routing to the array. Last try \u2014 " + deviceHelp,
       deviceHelp},
      {"press start again", pressAgain, "Start", true,
       "Start routing to the array. Last try \u2014 Start failed: The output changed. Press Start again.",
       "Start failed: The output changed. Press Start again."},
      {"task failure", taskFailure, "Start", true, "Start routing to the array", std::nullopt},
      {"status without start failed", otherStatus, "Start", true, "Start routing to the array", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const R::StartButtonFace face = R::startButtonFace(c.in);
    EXPECT_EQ(face.label, c.label);
    EXPECT_EQ(face.enabled, c.enabled);
    // Opacity follows the enabled state alone, whatever the reason for disabling.
    EXPECT_EQ(face.opacity, c.enabled ? 1.0 : 0.4);
    EXPECT_EQ(face.text, c.in.live ? &D::alert : &D::ground);
    EXPECT_EQ(face.fill, c.in.live ? &D::raised : &D::ink);
    EXPECT_EQ(R::startTooltip(c.in), c.tooltip);
    EXPECT_EQ(R::startFailureHelp(c.in), c.help);
  }
  EXPECT_EQ(R::pillHelp(deviceHelp), deviceHelp + " Click to open Activity.");
}

TEST(ChromeBarLogic, DotMeterAndTaskChip) {
  EXPECT_EQ(&R::stateDotColour(true, true), &D::live);
  EXPECT_EQ(&R::stateDotColour(false, true), &D::ink);
  EXPECT_EQ(&R::stateDotColour(false, false), &D::ink3);

  // The arguments run left, voice, right while the result runs voice, left, right: 0.5 comes back
  // in slot 1 and the silent voice in slot 0 at the minimum height of 3.
  const auto heights = R::meterBarHeights(true, 0.5, 0, 0.1);  // voice, left, right
  EXPECT_DOUBLE_EQ(heights[0], 3);
  EXPECT_DOUBLE_EQ(heights[1], 13);
  EXPECT_DOUBLE_EQ(heights[2], 5.2);
  // When not live, the levels are ignored and the bars rest at the minimum.
  EXPECT_EQ(R::meterBarHeights(false, 0.5, 0.7, 0.1), (std::array<double, 3>{3, 3, 3}));

  // An empty stage falls back to the name of the task kind; a reported stage is shown as it is.
  EXPECT_EQ(R::taskChipStage(TaskKind::reb, ""), "Rebuild");
  EXPECT_EQ(R::taskChipStage(TaskKind::cal, ""), "Calibrate");
  EXPECT_EQ(R::taskChipStage(TaskKind::tun, "Measuring Den"), "Measuring Den");
  EXPECT_EQ(R::cancelAccessibleName(TaskKind::tun), "Cancel Tune");
}

TEST(ChromeBarLogic, CopyDayLogHelpNamesTheLogWithHomeAsTilde) {
  EXPECT_EQ(ActivityRules::homeRelative("/home/ana/.local/share/Quillary/events.log", "/home/ana"),
            "~/.local/share/Quillary/events.log");
  EXPECT_EQ(ActivityRules::homeRelative("/home/ana/.local/share/Quillary/events.log", "/home/ana/"),
            "~/.local/share/Quillary/events.log");
  // The home folder must match whole path components: /home/ana is a text prefix of /home/anabel
  // but not its parent.
  EXPECT_EQ(ActivityRules::homeRelative("/home/anabel/events.log", "/home/ana"), "/home/anabel/events.log");
  EXPECT_EQ(ActivityRules::homeRelative("/var/log/events.log", ""), "/var/log/events.log");
  EXPECT_EQ(ActivityRules::copyDayLogHelp("~/.local/share/Quillary/events.log"),
            "Copy every event the app logged today (~/.local/share/Quillary/events.log, one JSON line per event)");
}
