// The margin a node's link earns from its own stalls: what a stall is, how long it is kept and
// how it comes down, the ceiling, and how it joins the node's automatic margin (never below it,
// never for a margin the user set), on the book's injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "nodes/LinkRulesFixture.hpp"
#include "nodes/link/JitterMarginLearn.hpp"

using NetNode::Entry;
using NetNode::StallMemory;
using jitter_Learn = LinkRulesFixture;

namespace {
constexpr double kHour = NetNode::kQuietSeconds;
}

TEST(jitter_Stalls, KeptAnHourThenAQuarterOffEachQuietHour) {
  struct Step {
    double at;        // s
    int stallMs;      // 0: only age the memory
    int worstAfter;   // the stall remembered afterwards
    int coverAfter;   // under a ceiling of 300
    const char* what;
  };
  const Step steps[] = {
      {0, 0, 0, 0, "nothing seen: no margin of its own"},
      {10, 3, 0, 0, "a packet's worth is no stall"},
      {20, 200, 200, 240, "a stall: covered with headroom"},
      {40, 150, 200, 240, "a shorter one keeps the longest"},
      {40 + kHour - 1, 0, 200, 240, "kept a whole quiet hour"},
      {40 + kHour, 0, 150, 190, "a quarter off after it"},
      {40 + 2 * kHour + 10, 0, 113, 153, "and each further hour"},
      {40 + 2 * kHour + 20, 290, 290, 300, "a new stall: the ceiling holds"},
      {40 + 3 * kHour + 19, 0, 290, 300, "its quiet hour begins again"},
      {40 + 30 * kHour, 0, 0, 0, "forgotten once under a packet's worth"},
  };
  StallMemory m;
  for (const Step& s : steps) {
    if (s.stallMs > 0) m.note(s.stallMs, s.at);
    m.age(s.at);
    EXPECT_EQ(m.worstMs, s.worstAfter) << s.what;
    EXPECT_EQ(m.coverMs(300), s.coverAfter) << s.what;
  }
  EXPECT_EQ(StallMemory{}.coverMs(300), 0);
  StallMemory one;
  one.note(100, 0);
  EXPECT_EQ(one.coverMs(-5), 0) << "a ceiling below 0 is 0";
}

// A miss is the stall the link made: the wait the node saw between arrivals when it could have
// made the miss, and nothing when the node says its link held nothing that could have; only from
// a node that does not say, the margin in force plus what was missed.
TEST(jitter_Stalls, AMissIsWhatTheLinkHeldBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    int marginMs;
    double missedMs;
    std::optional<double> heldMs;
    std::optional<int> stall;
    const char* what;
  } rows[] = {
      {75, 125.4, std::nullopt, 200, "a node that does not say: the margin plus the miss"},
      {-10, 60, std::nullopt, 60, "a margin below 0 is 0"},
      {75, 0, 300, std::nullopt, "nothing missed"},
      {75, nan, std::nullopt, std::nullopt, "not a number"},
      {75, 400, std::nullopt, 475, "the longest miss a margin may ride"},
      // Longer than any margin: an outage (a cut link, a node away), which earns no margin.
      {75, 401, std::nullopt, std::nullopt, "an outage"},
      {75, 14'000, 14'000, std::nullopt, "an outage, however long the wait"},
      {75, 1e12, std::nullopt, std::nullopt, "an outage"},
      // The recorded run: a 300 ms stall met by a 196 ms margin and 49 ms more of the host's own
      // lead read as a 55 ms hole.
      {196, 55, 300, 300, "the wait the link made"},
      {196, 55, 0, std::nullopt, "the link held nothing: the host's hiccup or the node's own"},
      {75, 75, 0, std::nullopt, "a hiccup as long as the margin teaches nothing"},
      {196, 55, 40, std::nullopt, "a wait shorter than the miss did not make it"},
      {196, 55, 55 + 650, 705, "a wait the playout budget could have held"},
      {196, 55, 55 + 651, std::nullopt, "a wait no buffer could hold before the miss is another one"},
      {75, 125, 150, 150, "the wait, not the margin in force on top of the miss"},
  };
  for (const Row& r : rows) EXPECT_EQ(NetNode::stallFromMiss(r.marginMs, r.missedMs, r.heldMs), r.stall) << r.what;
}

// The recorded run's first stall, as node 1's status lines tell it, folded as the host folds
// them: its link held the audio 300 ms while the margin in force was 196 ms; the hole it counted
// (55 ms) says 251, the wait it saw says 300, and the margin that covers it is the ceiling's.
TEST_F(jitter_Learn, ARecordedStallIsLearnedAsLongAsTheLinkHeldTheAudio) {
  useNodes({Entry("net:den", "10.0.0.1", "Den")});
  NetNode::setStallClockForTesting(1000);
  const char* lines[] = {
      "mode=2 ch=1 fmt=s32 wide=1 dup=1 derr_us=0 fill_ms=222 pipe_ms=60 auth=0 drops=0 underruns=0 rx=4000 "
      "held_ms=0 stops=0 stopped_ms=0",
      "mode=2 ch=1 fmt=s32 wide=1 dup=1 derr_us=0 fill_ms=221 pipe_ms=60 auth=0 drops=0 underruns=0 rx=4800 "
      "held_ms=0 stops=0 stopped_ms=0",
      "mode=2 ch=1 fmt=s32 wide=1 dup=1 derr_us=0 fill_ms=37 pipe_ms=60 auth=0 drops=0 underruns=0 rx=5040 "
      "held_ms=0 stops=0 stopped_ms=0",
      "mode=2 ch=1 fmt=s32 wide=1 dup=1 derr_us=0 fill_ms=226 pipe_ms=60 auth=0 drops=2640 underruns=4 rx=5600 "
      "held_ms=300 stops=0 stopped_ms=0",
      "mode=2 ch=1 fmt=s32 wide=1 dup=1 derr_us=0 fill_ms=222 pipe_ms=60 auth=0 drops=2640 underruns=4 rx=6400 "
      "held_ms=300 stops=0 stopped_ms=0",
  };
  NetNodeTelemetry t;
  NetNodeStatus::Counters counters;
  double at = 1000;
  for (const char* line : lines) {
    t = NetNodeStatus::fold(t, counters, line, std::chrono::system_clock::now());
    NetNode::foldHoles("net:den", t, 196, at += 1);
  }
  EXPECT_EQ(t.deliveryHoles, 1);
  EXPECT_EQ(t.lastHoleMs, 55);
  EXPECT_EQ(NetNode::stallMemory("net:den", at).worstMs, 300);
  EXPECT_EQ(NetNode::learnedJitterMs("net:den", at), 300);
}

TEST_F(jitter_Learn, HolesTheNodeReportsRaiseItsMarginWithinTheCeiling) {
  useNodes({Entry("net:den", "10.0.0.1", "Den"), Entry("net:set", "10.0.0.2", "Set", 41100, false, 400, false, 120)});
  NetNode::setHostUplinkOverride("Ethernet");
  NetNode::setHostBusyOverride(false);
  NetNode::setStallClockForTesting(1000);
  const NetNode::ProbeFacts wifi{"Wi-Fi", 120.0};
  ASSERT_EQ(NetNode::jitterSettingMs("net:den", wifi), 75);

  NetNodeTelemetry t;
  // Holes the poller had counted when the book first looked are taken once.
  t.deliveryHoles = 1;
  t.lastHoleMs = 125;
  NetNode::foldHoles("net:den", t, 75, 1000);
  NetNode::foldHoles("net:den", t, 75, 1001);  // the same hole again: nothing new
  EXPECT_EQ(NetNode::stallMemory("net:den", 1001).worstMs, 200);
  EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), 240);
  EXPECT_EQ(NetNode::jitterReason("net:den", wifi), "Wi-Fi \u00b7 stalls up to 200 ms");

  // A longer hole at the new margin: the user's ceiling bounds what it earns.
  settings->setInteger(NetNode::kJitterCeilingKey, 260);
  t.deliveryHoles = 2;
  t.lastHoleMs = 60;
  NetNode::foldHoles("net:den", t, 240, 1002);
  EXPECT_EQ(NetNode::stallMemory("net:den", 1002).worstMs, 300);
  EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), 260);
  settings->setInteger(NetNode::kJitterCeilingKey, 9999);
  EXPECT_EQ(NetNode::jitterCeilingMs(), 400);
  settings->setString(NetNode::kJitterCeilingKey, "500");
  EXPECT_EQ(NetNode::jitterCeilingMs(), 300) << "not a number: the default";

  // The automatic margin is the floor: a ceiling under it, or a busy host above the learned one.
  settings->setInteger(NetNode::kJitterCeilingKey, 50);
  EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), 75);
  // A margin the user set is theirs: stalls do not move it, nor its reason.
  NetNode::foldHoles("net:set", t, 120, 1003);
  EXPECT_EQ(NetNode::jitterSettingMs("net:set", wifi), 120);
  EXPECT_EQ(NetNode::jitterReason("net:set", wifi), "Wi-Fi");
  // A poller that started again (its count fell) counts its next hole as new.
  t.deliveryHoles = 0;
  NetNode::foldHoles("net:den", t, 75, 1004);
  t.deliveryHoles = 1;
  t.lastHoleMs = 400;
  settings->setInteger(NetNode::kJitterCeilingKey, 400);
  NetNode::foldHoles("net:den", t, 75, 1005);
  EXPECT_EQ(NetNode::stallMemory("net:den", 1005).worstMs, 475);
  EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), 400);
  // Quiet hours bring it down towards the automatic margin on the book's clock: six take it
  // from 475 to 85 (a quarter off each), six more under the automatic margin.
  NetNode::setStallClockForTesting(1005 + 6 * kHour);
  EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), 125);
  NetNode::setStallClockForTesting(1005 + 12 * kHour);
  EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), 75);
}

// Misses folded in turn, each at the margin the book's memory then puts in force, as the host's
// checks fold them: hiccups the node's link never held (held_ms=0), or that came while the host
// itself missed, leave the margin where it was however many come; a stall the link made is
// covered as long as the link held the audio, and repeated misses at the margin it earned do not
// ratchet it further. Only a node that does not say is read by the margin in force plus the miss.
TEST_F(jitter_Learn, OnlyTheLinksOwnStallsMoveTheMargin) {
  useNodes({Entry("net:den", "10.0.0.1", "Den")});
  NetNode::setHostUplinkOverride("Ethernet");
  NetNode::setHostBusyOverride(false);
  const NetNode::ProbeFacts wifi{"Wi-Fi", 120.0};
  struct Miss {
    int64_t holeMs;
    std::optional<int64_t> heldMs;
    bool hostMissed;
  };
  struct Row {
    const char* what;
    std::vector<Miss> misses;
    int marginAfter;
  } rows[] = {
      {"three 60 ms hiccups the link held nothing of", {{60, 0, false}, {60, 0, false}, {60, 0, false}}, 75},
      {"three hiccups in folds where the host's graph skipped", {{60, 60, true}, {60, 60, true}, {60, 60, true}}, 75},
      {"a 200 ms stall at the automatic margin", {{125, 200, false}}, 240},
      {"the same stall again at the margin it earned, then hiccups", {{125, 200, false}, {0, 200, false}, {60, 0, false},
                                                                      {60, 0, false}, {30, 200, false}}, 240},
      {"hiccups from a node that does not say: the old reading", {{60, std::nullopt, false}}, 175},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NetNode::resetStallBook();
    NetNode::setStallClockForTesting(1000);
    NetNodeTelemetry t;
    double at = 1000;
    NetNode::foldHoles("net:den", t, 75, at);
    for (const Miss& m : row.misses) {
      const int inForce = NetNode::jitterSettingMs("net:den", wifi);
      if (m.holeMs > 0) {
        t.deliveryHoles += 1;
        t.lastHoleMs = m.holeMs;
      }
      t.heldMs = m.heldMs;
      NetNode::foldHoles("net:den", t, inForce, at += 1, std::nullopt, m.hostMissed);
    }
    NetNode::setStallClockForTesting(at);
    EXPECT_EQ(NetNode::jitterSettingMs("net:den", wifi), row.marginAfter);
  }
}
