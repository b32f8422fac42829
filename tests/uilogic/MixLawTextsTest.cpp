/*
 * Checks the texts that explain the tap's channel layout and the layout renderer. The tap tests
 * build a report or an activity value and compare the status, arriving and help strings; the
 * renderer test feeds layoutRenderLine an on/off switch, an optional plan status and an optional
 * kernel state. Several facts can hold at once, so many cases pin down which one wins the line.
 * The renderer test changes one status step by step, so the order of its assertions matters.
 */
#include "uilogic/MixLawTexts.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace MixLawTextsTestCases {

using namespace MixLawTexts;
using Outcome = TapLayoutReport::Outcome;

namespace {
// Fills only the fields that most cases need; the flags and the channel count are set afterwards
// where a case depends on them.
TapLayoutReport report(Outcome outcome, std::optional<TapLayout> requested, std::string readBack) {
  TapLayoutReport r;
  r.outcome = outcome;
  r.requested = requested;
  r.readBack = std::move(readBack);
  return r;
}
// Each entry of tops is one top row, starting at the front. The latched count is the number of
// rows the badge holds, which may be more than are arriving now.
TapActivity activity(bool rears, bool wides, std::vector<bool> tops, int latched = 0, bool discrete = true) {
  TapActivity a;
  a.rears = rears;
  a.wides = wides;
  a.topRows = std::move(tops);
  a.latchedRows = latched;
  a.discrete = discrete;
  return a;
}
// Ends the lines for a layout that did not take, was refused or cannot be read; the declared and
// kept outcomes go without it.
const std::string kRemedy = " \u00b7 remedy: Setup \u203a Update or reinstall the tap";
}  // namespace

TEST(TapLayoutTexts, StatusBeforeStartAndByOutcome) {
  const auto played = report(Outcome::declared, TapLayout::atmos916, "9.1.6");
  // The report already says declared, but before a start it must not show: the line tells what the
  // next start will do, from the chosen layout or, without one, the automatic rule.
  EXPECT_EQ(tapLayoutStatus(false, played, std::nullopt),
            "automatic: keeps a usable table, else the widest the tap carries \u00b7 at Start");
  EXPECT_EQ(tapLayoutStatus(false, played, TapLayout::atmos714), "will ask for 7.1.4 at Start");
  // Running with a report that is still notStarted reads the same as before a start.
  EXPECT_EQ(tapLayoutStatus(true, report(Outcome::notStarted, {}, ""), TapLayout::atmos916), "will ask for 9.1.6 at Start");

  TapLayoutReport narrow = report(Outcome::narrow, {}, "");
  narrow.channels = 2;
  TapLayoutReport third = report(Outcome::kept, {}, "");
  // Both flags are set to show that the third-party wording wins over the one for the app's own
  // table.
  third.thirdParty = true;
  third.ours = true;
  TapLayoutReport ours = report(Outcome::kept, {}, "7.1.4");
  ours.ours = true;
  struct Case {
    TapLayoutReport r;
    std::string text;
  };
  // An empty read-back prints as a question mark, while an absent request prints as nothing, hence
  // the two spaces after "declared".
  const Case cases[] = {
      {narrow, "2-channel tap \u00b7 stereo only"},
      {third, "third-party tap, not written automatically \u00b7 ?"},
      {ours, "kept our own earlier table \u00b7 7.1.4"},
      {report(Outcome::kept, {}, "5.1"), "kept the table on the tap \u00b7 5.1"},
      {report(Outcome::declared, TapLayout::atmos916, ""), "declared 9.1.6 \u00b7 device reports ?"},
      {report(Outcome::declared, std::nullopt, "9.1.6"), "declared  \u00b7 device reports 9.1.6"},
      {report(Outcome::didNotTake, TapLayout::atmos714, "5.1"),
       "asked 7.1.4, accepted but did not take \u00b7 device reports 5.1" + kRemedy},
      {report(Outcome::refused, TapLayout::atmos916, ""), "asked 9.1.6, refused \u00b7 device reports ?" + kRemedy},
      {report(Outcome::unreadable, {}, "odd"),
       "device reports odd \u00b7 names no layout the engine reads, 7.1.4 map in force" + kRemedy},
  };
  for (const Case& c : cases) EXPECT_EQ(tapLayoutStatus(true, c.r, std::nullopt), c.text);
}

TEST(TapLayoutTexts, ArrivingTable) {
  struct Case {
    bool live;
    TapActivity a;
    const char* text;
  };
  // The checks run in order: not live gives the dash whatever the activity says, then a signal
  // that is not discrete, and only then the list of parts. The badge note appears when more rows
  // are latched than arrive: 2 over 1 shows it, 2 over 2 does not.
  const Case cases[] = {
      {false, activity(true, true, {true}), "arriving: \u2014"},
      {true, activity(true, true, {true}, 0, false), "arriving: no multichannel signal"},
      {true, activity(true, true, {}), "arriving: rears \u00b7 wides"},
      {true, activity(true, true, {true, false, true}, 2), "arriving: rears \u00b7 wides \u00b7 tops: front, rear"},
      {true, activity(false, false, {false, false}), "arriving: 5.1 bed only"},
      {true, activity(false, false, {true}, 2), "arriving: tops: front (badge holds 2 rows)"},
      {true, activity(false, false, {}, 1), "arriving: 5.1 bed only (badge holds 1 row)"},
      {true, activity(false, false, {true}, 1), "arriving: tops: front"},
      // Only the first three rows count.
      {true, activity(false, true, {false, false, false, true}), "arriving: wides"},
  };
  for (const Case& c : cases) EXPECT_EQ(tapLayoutArriving(c.live, c.a), c.text);
  // The status and arriving texts come first, each on its own line, before the fixed explanation.
  EXPECT_EQ(tapLayoutHelp("S", "A"),
            "S\nA\nAutomatic writes a layout only on the app's own tap and only when it has none; a table changed "
            "outside the app (in the sound settings) takes effect at the next Start.");
}

TEST(LayoutRenderLine, OffStoppedNotEngagedAndEveryKernelCode) {
  // The switch is read first, so an engaged kernel does not change the text for off.
  EXPECT_EQ(layoutRenderLine(false, LayoutRenderStatus{}, LayoutKernelState::engaged),
            "Off: the role map renders every room (shipped behaviour)");
  // No status means that no plan has been made yet.
  EXPECT_EQ(layoutRenderLine(true, std::nullopt, std::nullopt),
            "On: decided per plan at Start \u00b7 engages only off-canonical with coverage");

  LayoutRenderStatus s;
  s.additive = true;
  s.coverMin = 1.234;
  s.gateHeld = true;
  // The line reports the facts as given: 1.234 is below the closing threshold, yet gateHeld still
  // adds "held open".
  EXPECT_EQ(layoutRenderLine(true, s, std::nullopt),
            "On \u00b7 not engaged: coverage 1.234 (opens at 1.90, closes below 1.70), held open \u00b7 role map plays");
  // The low coverage from above stays set, so this shows that a canonical room is named before
  // coverage. The glide-out state adds its own ending.
  s.canonical = true;
  s.canonicalHeld = true;
  EXPECT_EQ(layoutRenderLine(true, s, LayoutKernelState::glideOut),
            "On \u00b7 not engaged: canonical room (held: within 3\u00b0) \u00b7 role map plays \u00b7 gliding out "
            "over the bus's fade");
  // The mixing law outranks both earlier reasons, which are still set. Gliding in adds no ending
  // while the plan is not engaged.
  s.additive = false;
  EXPECT_EQ(layoutRenderLine(true, s, LayoutKernelState::glideIn),
            "On \u00b7 not engaged: shared mixing law \u00b7 role map plays");

  // Once the plan is engaged the kernel state picks the text, and the reasons against it, still
  // set from above, no longer show.
  s.engaged = true;
  s.gateHeld = false;
  s.coverMin = 2.5;
  using K = LayoutKernelState;
  // Shared by both warming states, by glideOut and by an absent kernel state, which all read the
  // same under an engaged plan.
  const std::string warming =
      "On \u00b7 engaged in plan \u00b7 warming: the shipped path plays until the bus readies its sector lanes";
  struct Case {
    std::optional<K> k;
    std::string text;
  };
  const Case cases[] = {
      {K::engaged, "On \u00b7 engaged \u00b7 coverage 2.500 (opens at 1.90, closes below 1.70)"},
      {K::discreteWait, "On \u00b7 engaged in plan \u00b7 discrete input: the shipped path plays"},
      {K::glideIn,
       "On \u00b7 engaged in plan \u00b7 gliding in: the shipped path crossfades to the engaged one over the bus's fade"},
      {K::discreteWaitGlideOut,
       "On \u00b7 engaged in plan \u00b7 discrete input: gliding out to the shipped path over the bus's fade"},
      {K::warmingGlideOut,
       "On \u00b7 engaged in plan \u00b7 warming: gliding out to the shipped path until the bus readies its sector lanes"},
      {K::warming, warming}, {K::warming2, warming}, {K::glideOut, warming}, {std::nullopt, warming},
  };
  for (const Case& c : cases) EXPECT_EQ(layoutRenderLine(true, s, c.k), c.text);
}

}  // namespace MixLawTextsTestCases
