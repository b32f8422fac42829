/*
 * Pins the texts of a task button: its help line, the detail on its face, its accessible name and
 * its symbol. Both tests start from one idle baseline of facts and change only the fields a case
 * is about. The help table is ordered by precedence, so several rows also set a condition that
 * belongs to a later row, to show that the earlier one wins.
 */
#include <gtest/gtest.h>

#include <limits>

#include "uilogic/TaskButtonRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace TaskButtonRulesTestCases {

using namespace TaskButtonRules;

namespace {
const std::set<TaskKind> kAll{TaskKind::cal, TaskKind::tun, TaskKind::reb};
// The baseline is a button with nothing running or failed, all three kinds supported and two
// channels routed. None of the blocking help texts applies to it, so a test sees only the effect
// of what it changes.
Facts facts(TaskKind kind) {
  Facts f;
  f.kind = kind;
  f.supported = kAll;
  f.routedCount = 2;
  return f;
}
const std::string kCal =
    "Play a quiet chirp through each speaker and align delay + level from the mic measurement (falls back to reported "
    "latencies without a mic)";
const std::string kTun = "Sweep each speaker quietly, measure its in-room response on the mic, and fit corrective EQ";
const std::string kRoute = "Route at least one channel first \u2014 the mic tasks need speakers to measure";
}  // namespace

TEST(TaskButtonLogic, HelpRowsInOrder) {
  struct Case {
    const char* name;
    Facts f;
    std::string help;
  };
  std::vector<Case> cases;
  // Each row gets a fresh baseline before its change runs, so no change leaks into the next row.
  // The parameter is auto because every lambda has a type of its own.
  auto add = [&](const char* name, TaskKind kind, auto change, std::string help) {
    Facts f = facts(kind);
    change(f);
    cases.push_back({name, f, std::move(help)});
  };
  // Setting live as well proves that the running text outranks "Stop the array first"; the failed
  // and unsupported rows do the same.
  add("1 running with a stage", TaskKind::tun, [](Facts& f) { f.task = TaskKind::tun; f.stage = "Sweeping L"; f.live = true; },
      "Sweeping L \u2014 click to cancel");
  add("2 running without a stage", TaskKind::tun, [](Facts& f) { f.task = TaskKind::tun; }, "Tune \u2014 click to cancel");
  add("3 failed", TaskKind::cal, [](Facts& f) { f.failedKind = TaskKind::cal; f.failureMessage = "no mic"; f.live = true; },
      "Failed: no mic \u2014 run again to retry");
  add("4 unsupported", TaskKind::tun, [](Facts& f) { f.supported = {TaskKind::cal}; f.live = true; },
      "Tune isn't supported by this engine");
  add("5 live", TaskKind::cal, [](Facts& f) { f.live = true; }, "Stop the array first");
  add("5 starting", TaskKind::reb, [](Facts& f) { f.starting = true; }, "Stop the array first");
  // Rebuild keeps its normal help with nothing routed, whereas calibrate and tune ask for a route
  // first.
  add("6 rebuild, nothing routed", TaskKind::reb, [](Facts& f) { f.routedCount = 0; },
      "Recreate the array device after replug / rename");
  add("7 calibrate, nothing routed", TaskKind::cal, [](Facts& f) { f.routedCount = 0; }, kRoute);
  add("7 tune, nothing routed", TaskKind::tun, [](Facts& f) { f.routedCount = 0; }, kRoute);
  add("8 tune", TaskKind::tun, [](Facts&) {}, kTun);
  add("9 calibrate", TaskKind::cal, [](Facts&) {}, kCal);
  add("another kind's failure", TaskKind::cal, [](Facts& f) { f.failedKind = TaskKind::tun; f.failureMessage = "x"; }, kCal);
  for (const auto& c : cases) EXPECT_EQ(helpText(c.f), c.help) << c.name;
}

TEST(TaskButtonLogic, FaceDetail) {
  Facts running = facts(TaskKind::tun);
  running.task = TaskKind::tun;
  running.stage = "Sweeping";
  // 0.125 is 12.5 percent and must show as 13, so a half rounds up. Formatting that rounds halves
  // to even would give 12.
  const Detail r = detail(running, 0.125);
  EXPECT_EQ(r.kind, Detail::Kind::running);
  EXPECT_EQ(r.text, "13%");
  EXPECT_EQ(r.stage, "Sweeping");
  EXPECT_EQ(percentText(0.46), "46%");
  // Progress that is not finite reads as 0% instead of reaching the text as a NaN or infinity.
  EXPECT_EQ(percentText(std::numeric_limits<double>::quiet_NaN()), "0%");
  EXPECT_EQ(percentText(std::numeric_limits<double>::infinity()), "0%");

  Facts failed = facts(TaskKind::cal);
  failed.failedKind = TaskKind::cal;
  failed.failureMessage = "no mic";
  // Both a failure and a finish time are set, and the failure of the button's own kind wins.
  failed.doneAt = "09:05";
  EXPECT_EQ(detail(failed, 0).text, "\u2717 failed");
  // A failure of another kind leaves this button's result line.
  failed.failedKind = TaskKind::reb;
  EXPECT_EQ(detail(failed, 0).text, "\u2713 09:05");
  EXPECT_EQ(detail(facts(TaskKind::reb), 0).kind, Detail::Kind::none);

  EXPECT_EQ(accessibleName(TaskKind::reb, true), "Cancel Rebuild");
  EXPECT_EQ(accessibleName(TaskKind::cal, false), "Calibrate");
  EXPECT_EQ(symbol(TaskKind::tun), "slider.vertical.3");
}

}  // namespace TaskButtonRulesTestCases
