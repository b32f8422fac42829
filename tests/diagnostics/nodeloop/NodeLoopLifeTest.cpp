/*
 * Drives LifeTick::step with hand-made readings and checks both the lines it returns and what it
 * writes into the LifeState passed to it. The state carries over from call to call, so the order
 * of the steps in a test is part of the case. Times are passed in as offsets from one start time,
 * so many seconds of a run are played through without waiting.
 */
#include "diagnostics/nodeloop/NodeLoopLife.hpp"

#include <gtest/gtest.h>

namespace {

using Presence = Lifecycle::Presence;
using std::chrono::seconds;

// A node that answers and plays locked unless the test changes it.
LifeTick::Reading healthy() {
  LifeTick::Reading r;
  r.uid = "net:loop1";
  r.presence = Presence::answering();
  r.silentForS = 0.4;
  r.seen = true;
  r.replySeq = 1;
  r.telemetry.mode = 2;
  r.telemetry.derrUs = -40;
  // The grade sample has its own mode and error beside the telemetry above. A test that changes
  // the mode has to change both, or the tick reports a dishonest grade.
  r.node = GradeSample::NodeSample{true, 2, -40, 60, std::nullopt};
  r.hasMode2Time = true;
  return r;
}

LifeTick::Reading asleep(int64_t silent) {
  LifeTick::Reading r = healthy();
  r.presence = Presence::asleep(silent);
  // The silence runs a little past the whole seconds in the presence, as 5.7 for 5. The mode and
  // error from healthy() stay at their locked values, so only the presence and the seen flags tell
  // that the node is not answering.
  r.silentForS = double(silent) + 0.7;
  r.seen = false;
  r.node = GradeSample::NodeSample{false, 2, -40, 60, silent};
  return r;
}

}  // namespace

TEST(NodeLoopLife, SteadyArrayNodeKeepsOneTimelineItem) {
  LifeState s;
  const auto t0 = std::chrono::system_clock::now();
  for (int64_t h = 1; h <= 10; ++h) {
    auto r = healthy();
    r.replySeq = h;
    auto out = LifeTick::step(s, r, true, h, "+1 s", t0 + seconds(h));
    EXPECT_TRUE(out.lines.empty());
    EXPECT_FALSE(out.asleep);
  }
  ASSERT_EQ(s.timeline.size(), 1u);
  // An item stores the second at which a grade word began; ten seconds of the same word add
  // nothing more.
  EXPECT_EQ(s.timeline[0], (LifeState::Item{1, "array"}));
  EXPECT_EQ(s.samples, 10);
  EXPECT_EQ(s.mode2Samples, 10);
  // The worst error is kept as a magnitude: -40 counts as 40.
  EXPECT_EQ(s.worstDerr, 40);
  EXPECT_TRUE(s.honest);
  EXPECT_EQ(s.presenceChanges + s.lockFlips + s.notices, 0);
}

TEST(NodeLoopLife, SleepAndWakeAreCountedInTheHoldOnly) {
  LifeState s;
  const auto t0 = std::chrono::system_clock::now();
  // Before the hold: a change is printed with its suffix and not counted.
  LifeTick::step(s, healthy(), false, 0, "+1 s", t0);
  auto out = LifeTick::step(s, asleep(5), false, 0, "+6 s", t0 + seconds(5));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(out.asleep);
  EXPECT_EQ(out.lines[0], "  +6 s " + Lifecycle::sleepNotice("net:loop1", 5) + " [before the hold]");
  EXPECT_EQ(s.presenceChanges, 0);
  EXPECT_EQ(s.notices, 0);

  // In the hold: asleep seconds, the grade word "asleep", then the wake.
  out = LifeTick::step(s, healthy(), true, 1, "+7 s", t0 + seconds(6));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "  +7 s " + Lifecycle::wakeNotice("net:loop1", 0));
  out = LifeTick::step(s, asleep(6), true, 2, "+8 s", t0 + seconds(7));
  EXPECT_EQ(out.lines.at(0), "  +8 s " + Lifecycle::sleepNotice("net:loop1", 6));
  LifeTick::step(s, asleep(7), true, 3, "+9 s", t0 + seconds(8));  // same word: no notice
  LifeTick::step(s, healthy(), true, 4, "+10 s", t0 + seconds(9));
  // The three changes are the wake at second 1, the sleep at 2 and the wake at 4; the sleep before
  // the hold is left out. Seconds 2 and 3 are the two asleep, which leaves 1 and 4 as the mode-2
  // samples out of four.
  EXPECT_EQ(s.presenceChanges, 3);
  EXPECT_EQ(s.notices, 3);
  EXPECT_EQ(s.asleepS, 2);
  EXPECT_EQ(s.samples, 4);
  EXPECT_EQ(s.mode2Samples, 2);
  ASSERT_EQ(s.timeline.size(), 3u);
  EXPECT_EQ(s.timeline[1], (LifeState::Item{2, "asleep"}));
  EXPECT_EQ(s.timeline[2], (LifeState::Item{4, "array"}));
  EXPECT_EQ(s.lockFlips, 0);  // the lock is never fed while asleep
}

TEST(NodeLoopLife, LockLossIsDebouncedAndCounted) {
  LifeState s;
  const auto t0 = std::chrono::system_clock::now();
  LifeTick::step(s, healthy(), true, 1, "+1 s", t0);
  int64_t seq = 2;
  std::vector<std::string> lines;
  for (int64_t h = 2; h <= 9; ++h) {
    auto r = healthy();
    r.replySeq = seq++;
    r.telemetry.mode = 1;
    // Both modes change together, so the grade becomes "steering" and stays honest.
    r.node.mode = 1;
    auto out = LifeTick::step(s, r, true, h, "+" + std::to_string(h) + " s", t0 + seconds(h - 1));
    lines.insert(lines.end(), out.lines.begin(), out.lines.end());
  }
  ASSERT_EQ(lines.size(), 1u);
  // The first bad reading comes at second 2 and the notice at second 7, after 5 s of them. The bad
  // readings go on to second 9 without a second notice.
  EXPECT_EQ(lines[0], "  +7 s " + Lifecycle::lockLostNotice("net:loop1", 40, 5, 1));
  EXPECT_EQ(s.lockFlips, 1);
  EXPECT_EQ(s.notices, 1);
  // The timeline is not debounced: its word changes at second 2, five seconds before the lock flip
  // is counted.
  EXPECT_EQ(s.timeline.back(), (LifeState::Item{2, "steering"}));
}

TEST(NodeLoopLife, DishonestGradeAndUnacquiredNode) {
  // The grade's own link decides "array"; the telemetry the tick checks can disagree with it.
  LifeState s;
  auto r = healthy();
  r.telemetry.mode = 1;
  auto out = LifeTick::step(s, r, false, 0, "+3 s", std::chrono::system_clock::now());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "  +3 s DISHONEST GRADE: net:loop1 says array · locked, ±40 µs with mode 1 derr -40");
  EXPECT_FALSE(s.honest);

  // Without a mode-2 time the lock hysteresis is never fed.
  LifeState t;
  auto u = healthy();
  u.hasMode2Time = false;
  LifeTick::step(t, u, true, 1, "+1 s", std::chrono::system_clock::now());
  EXPECT_FALSE(t.hyst.stable);
}

// The state being left is passed as its word, the new one as a Presence. Going from asleep to gone
// uses the drop notice and an answer after gone tells of the reseat, while the step to rehoming
// reads as plain old and new words.
TEST(NodeLoopLife, PresenceNoticeTable) {
  EXPECT_EQ(LifeTick::presenceNotice("net:loop0", "asleep", Presence::gone(61), 61),
            Lifecycle::dropNotice("net:loop0", true, true, 61));
  EXPECT_EQ(LifeTick::presenceNotice("net:loop0", "gone", Presence::answering(), 70),
            "net:loop0 answered again after 70 s while its seat was held — reseated; no restart.");
  EXPECT_EQ(LifeTick::presenceNotice("net:loop0", "answering", Presence::rehoming(), 0),
            "net:loop0: presence answering → rehoming");
}
