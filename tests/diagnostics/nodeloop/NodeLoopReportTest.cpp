/*
 * Pins the wording and the verdicts of the loop report. The functions under test turn figures
 * gathered over a hold into a text, an optional failure line, or a Verdict with a pass flag and
 * its lines. The tests fill the inputs by hand and then change a few fields between calls, so a
 * later expectation rests on the assignments above it and cannot be moved on its own.
 */
#include "diagnostics/nodeloop/NodeLoopReport.hpp"

#include <gtest/gtest.h>

using NodeLoopReport::counterChange;
using NodeLoopReport::counterKeys;
using NodeLoopReport::gradeTimeline;
using NodeLoopReport::holdCheck;
using NodeLoopReport::HoldSample;
using NodeLoopReport::impairedVerdict;
using NodeLoopReport::jitterFillCheck;
using NodeLoopReport::NodeEnd;
using NodeLoopReport::ResultFacts;
using NodeLoopReport::resultLine;
using NodeLoopReport::scenarioSuffix;
using NodeLoopReport::Verdict;
using NodeLoopReport::zoneFillCheck;

TEST(NodeLoopReport, CounterAndTimelineTexts) {
  EXPECT_EQ(counterChange("drops", 130, 100), "servo skips (frames) +30");
  EXPECT_EQ(counterChange("dups", 3, 5), "dups +-2");
  EXPECT_EQ(counterKeys().size(), 8u);
  EXPECT_EQ(gradeTimeline({}, 10), "(no samples)");
  // An item has only its start, so each span ends one second before the next begins and the last
  // one ends at the length of the hold: 12 − 1 = 11, 18 − 1 = 17, then 25.
  EXPECT_EQ(gradeTimeline({{1, "array"}, {12, "asleep"}, {18, "array"}}, 25),
            "array 1…11 s, asleep 12…17 s, array 18…25 s");
  EXPECT_EQ(scenarioSuffix(std::nullopt), "");
  EXPECT_EQ(scenarioSuffix(std::string("s")), " (scenario s)");
}

TEST(NodeLoopReport, HoldCheckBoundIsExclusive) {
  HoldSample s;
  s.uid = "net:loop0";
  s.telemetry.mode = 2;
  s.telemetry.derrUs = 299;
  s.clockLocked = true;
  s.statusLine = "mode=2 derr_us=299";
  // An empty result means the sample passed. The error is judged by magnitude and must stay below
  // the bound, so 299 passes and -300 fails.
  EXPECT_FALSE(holdCheck(s, 3, 300, false, 0));
  s.telemetry.derrUs = -300;
  auto fail = holdCheck(s, 3, 300, false, 0);
  ASSERT_TRUE(fail);
  EXPECT_EQ(*fail, "FAIL: net:loop0 at +3 s: mode 2, derr -300 µs, locked true, signed false, rej_auth 0 — mode=2 derr_us=299");
  s.telemetry.derrUs = 0;
  EXPECT_TRUE(holdCheck(s, 1, 300, true, 0));   // keyed run, unsigned stream
  s.isSigned = true;
  EXPECT_FALSE(holdCheck(s, 1, 300, true, 0));
  s.telemetry.rejAuth = 4;
  EXPECT_FALSE(holdCheck(s, 1, 300, true, 4));  // refusals before the hold are excused
  // The last argument is the count of refusals at the start of the hold: 4 against 4 is no change,
  // 4 against 3 is one new refusal.
  EXPECT_TRUE(holdCheck(s, 1, 300, true, 3));
}

TEST(NodeLoopReport, ImpairedVerdicts) {
  LifeState quiet;
  quiet.timeline = {{1, "array"}};
  quiet.samples = quiet.mode2Samples = 10;
  NodeEnd n;
  n.uid = "net:loop0";
  // The node refers to its LifeState by pointer, so the state must outlive each impairedVerdict
  // call made with it.
  n.life = &quiet;
  n.telemetry.mode = 2;
  n.telemetry.derrUs = 12;
  n.seen = n.clockLocked = n.streaming = true;
  n.secondsHeld = 10;
  n.mustEndLocked = true;
  Verdict v = impairedVerdict(n);
  EXPECT_TRUE(v.pass);
  ASSERT_EQ(v.lines.size(), 1u);
  // The worst error comes from the LifeState, which still has its default of 0; the 12 in the
  // telemetry serves only the check on how the node ends.
  EXPECT_EQ(v.lines[0],
            "  net:loop0: judged (unimpaired) — grade over the hold: array 1…10 s; mode 2 in 10/10 s, asleep 0 s, "
            "worst |derr| 0 µs; presence transitions 0, lock flips 0, lifecycle notices 0, sender notices 0; grade "
            "honest: yes; ends locked: yes (streaming true)");

  // An impaired node that slept and woke, with a hole: observed, the hole reported only.
  LifeState slept = quiet;
  // Both are set because the notices must add up to the presence changes plus the lock flips: 2
  // for 2 + 0.
  slept.presenceChanges = slept.notices = 2;
  n.impaired = true;
  n.life = &slept;
  n.telemetry.deliveryHoles = 1;
  n.telemetry.lastHoleMs = 6000;
  n.telemetry.lastHoleUnderruns = 3;
  v = impairedVerdict(n);
  EXPECT_TRUE(v.pass);
  ASSERT_EQ(v.lines.size(), 2u);
  EXPECT_EQ(v.lines[0].substr(0, 33), "  net:loop0: OBSERVED (impaired) ");
  EXPECT_EQ(v.lines[1], "  net:loop0: delivery holes 1, last ≈ 6000 ms (3 underruns)");

  // The same figures on an unimpaired node fail the hole and the transition checks.
  n.impaired = false;
  v = impairedVerdict(n);
  EXPECT_FALSE(v.pass);
  ASSERT_EQ(v.lines.size(), 4u);
  EXPECT_EQ(v.lines[2], "FAIL: net:loop0 is unimpaired but saw 1 delivery hole(s)");
  EXPECT_EQ(v.lines[3],
            "FAIL: net:loop0 is unimpaired but its presence or lock verdict moved (2 / 0) — a storm or a wedge");

  // Notices out of step, dishonesty and the return law at exactly the bound.
  LifeState odd = quiet;
  odd.lockFlips = 1;
  odd.honest = false;
  // Being impaired excuses holes and transitions, but not a false grade, a missing notice or a bad
  // end. One flip without a notice and an error of 300 against an exclusive bound therefore still
  // fail.
  n.impaired = true;
  n.life = &odd;
  n.telemetry.deliveryHoles = 0;
  n.telemetry.derrUs = 300;
  v = impairedVerdict(n);
  EXPECT_FALSE(v.pass);
  ASSERT_EQ(v.lines.size(), 4u);
  EXPECT_EQ(v.lines[1], "FAIL: net:loop0 claimed array while not deadline-locked");
  EXPECT_EQ(v.lines[2], "FAIL: net:loop0: 0 notices for 1 transitions");
  EXPECT_EQ(v.lines[3], "FAIL: net:loop0 must end locked (the return law) but is seen true mode 2 derr 300 locked true");
}

TEST(NodeLoopReport, ZoneAndJitterFillChecks) {
  // The difference is a range: lowest zone fill minus highest array fill, 470 − 80 = 390, up to
  // highest minus lowest, 480 − 60 = 420. The lag of 400 lies inside it. In the next case 560 − 80
  // = 480 already puts the whole range above 400.
  Verdict v = zoneFillCheck({"net:loop0", "net:loop1"}, {{60, 80}, {470, 480}}, 400);
  EXPECT_TRUE(v.pass);
  ASSERT_EQ(v.lines.size(), 3u);
  EXPECT_EQ(v.lines[0], "  net:loop0: fill over the hold 60…80 ms (array)");
  EXPECT_EQ(v.lines[1], "  net:loop1: fill over the hold 470…480 ms (zone, lag 400 ms)");
  EXPECT_EQ(v.lines[2], "  zone fill − array fill: 390…420 ms (lag 400 ms) — holds the lag");
  v = zoneFillCheck({"net:loop0", "net:loop1"}, {{60, 80}, {560, 600}}, 400);
  EXPECT_FALSE(v.pass);
  EXPECT_EQ(v.lines[2], "  zone fill − array fill: 480…540 ms (lag 400 ms) — NOT the lag");

  // 55 − 70 = -15 and 75 − 50 = 25, a range that includes the margin of 0.
  v = jitterFillCheck({{"net:loop0", {50, 70}, 0, std::nullopt}, {"net:loop1", {55, 75}, 0, std::nullopt}}, false);
  EXPECT_TRUE(v.pass);
  EXPECT_EQ(v.lines[0], "  net:loop0: fill over the hold 50…70 ms (margin 0 ms)");
  EXPECT_EQ(v.lines[2], "  last fill − first fill: -15…25 ms (margin 0 ms) — holds the margin");
  // The last node is also a zone, so its lag is added to the margin: the target is 400, inside 450
  // − 70 = 380 to 470 − 50 = 420.
  v = jitterFillCheck({{"net:loop0", {50, 70}, 0, std::nullopt}, {"net:loop1", {450, 470}, 0, 400}}, true);
  EXPECT_TRUE(v.pass);
  EXPECT_EQ(v.lines[1], "  net:loop1: fill over the hold 450…470 ms (margin 0 ms, zone lag 400 ms)");
  EXPECT_EQ(v.lines[2], "  last fill − first fill: 380…420 ms (margin 0 ms + lag) — holds the margin");
  // A single node: the fill line only, and it decides nothing.
  v = jitterFillCheck({{"net:loop0", {}, 0, std::nullopt}}, false);
  EXPECT_TRUE(v.pass);
  ASSERT_EQ(v.lines.size(), 1u);
  // A fill range without samples prints its starting values, the largest 64-bit integer as the low
  // end and 0 as the high end.
  EXPECT_EQ(v.lines[0], "  net:loop0: fill over the hold 9223372036854775807…0 ms (margin 0 ms)");
}

TEST(NodeLoopReport, ResultLine) {
  ResultFacts f;
  f.nodes = 2;
  EXPECT_EQ(resultLine(f), "RESULT: NODE_LOOP PASS (2 nodes)");
  f.keyed = true;
  f.zoneLagMs = 400;
  // A pinned margin of 0 is still printed, because it is a value that was given.
  f.jitterPinned = 0;
  f.impaired = 1;
  f.scenario = "sleep";
  EXPECT_EQ(resultLine(f), "RESULT: NODE_LOOP PASS (2 nodes, signed, zone +400 ms, jitter pinned 0, 1 impaired observed, scenario sleep)");
  f.jitterPinned = 30;
  f.lastJitterMarginMs = 30;
  EXPECT_NE(resultLine(f).find(", jitter +30 ms"), std::string::npos);
  f.pass = false;
  // A failed run drops the details and keeps only the scenario.
  EXPECT_EQ(resultLine(f), "RESULT: NODE_LOOP FAIL (scenario sleep)");
  f.scenario.reset();
  EXPECT_EQ(resultLine(f), "RESULT: NODE_LOOP FAIL");
}
