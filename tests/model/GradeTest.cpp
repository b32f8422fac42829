/*
 * Grades hand-built samples with GradeRules::grade and compares the class, link, label, badge and
 * reason that come back. Two helpers build the starting samples, one for a local output and one
 * for a network node. Most tests then change one field and grade again, so settings made earlier
 * in a test still count in its later checks. The order of those changes is what shows which
 * condition wins over another.
 */
#include "model/Grade.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

GradeSample local(std::string conn, int64_t lat) {
  GradeSample s;
  s.conn = std::move(conn);
  s.lat = lat;
  return s;
}

// The sample is filled by position, so the order of its fields matters. The fixed 42 is the
// latency that shows up later in the "steering · 42 ms" badge.
GradeSample node(bool seen, int mode, int64_t derr, int64_t jitter = 0) {
  GradeSample s;
  s.conn = "Wi-Fi";
  s.isNet = true;
  s.node = GradeSample::NodeSample{seen, mode, derr, 42, std::nullopt};
  s.jitterMs = jitter;
  return s;
}

}  // namespace

TEST(Grade, LocalOutputsByLatencyAndTransport) {
  // The 40 ms bound is inclusive: 40 is still array, 41 is already best effort.
  Grade g = GradeRules::grade(local("Wired", 40));
  EXPECT_EQ(g.cls, GradeClass::array);
  EXPECT_EQ(g.label, "array · wired, 40 ms");
  EXPECT_EQ(g.badge, "array · wired, 40 ms");
  EXPECT_EQ(g.reason,
            "Wired path reported by the system at 40 ms — inside the 40 ms array bound, so it holds sample sync and "
            "stays in for video.");
  g = GradeRules::grade(local("Wired", 41));
  EXPECT_EQ(g.cls, GradeClass::bestEffort);
  EXPECT_EQ(g.label, "best effort · wired, 41 ms");

  // Bluetooth is best effort even at 0 ms, and its texts leave the latency out.
  for (int64_t lat : {0, 300}) {
    g = GradeRules::grade(local("Bluetooth", lat));
    EXPECT_EQ(g.cls, GradeClass::bestEffort);
    EXPECT_EQ(g.label, "best effort · Bluetooth");
    EXPECT_EQ(g.badge, "best effort · Bluetooth");
  }
  // A long transport word drops out of the badge; the mic arrival joins the reason.
  GradeSample longWord = local("Thunderbolt Display Audio", 12);
  // The arrival is rounded for display, 14.4 to +14. The badge keeps the 12 ms system figure.
  longWord.micArrivalMs = 14.4;
  g = GradeRules::grade(longWord);
  EXPECT_EQ(g.badge, "array · 12 ms");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // reason begins with this text.
  EXPECT_EQ(g.reason.rfind("Thunderbolt Display Audio path reported by the system at 12 ms and measured by the mic "
                           "(arrival +14 ms) — inside the 40 ms array bound",
                           0),
            0u);
}

TEST(Grade, NodeLockBoundAndMode) {
  // The sign of the error is dropped: -999 reads ±999 µs and is locked, while -1000 has reached
  // the bound and is steering.
  Grade g = GradeRules::grade(node(true, 2, -999));
  EXPECT_EQ(g.cls, GradeClass::array);
  EXPECT_EQ(g.link, GradeLink::array);
  EXPECT_EQ(g.label, "array · deadline-locked, ±999 µs");
  EXPECT_EQ(g.badge, "array · locked, ±999 µs");
  EXPECT_EQ(GradeRules::grade(node(true, 2, -1000)).cls, GradeClass::steering);
  // Zero error is not enough for a lock; mode 1 still reads steering.
  EXPECT_EQ(GradeRules::grade(node(true, 1, 0)).cls, GradeClass::steering);
  // The smallest int64 has no positive counterpart, so negating it would overflow. It must come
  // out as far outside the bound, not as a small or negative error.
  g = GradeRules::grade(node(true, 2, std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(g.cls, GradeClass::steering);
  EXPECT_EQ(g.badge, "steering · 42 ms");

  // The margin joins every text at 1 ms; long figures fall back to the shorter badges.
  g = GradeRules::grade(node(true, 2, 12, 1));
  EXPECT_EQ(g.label, "array · deadline-locked, ±12 µs, +1 ms margin");
  EXPECT_EQ(g.badge, "locked · ±12 µs · +1 ms");  // the long form has 30 characters
  EXPECT_EQ(GradeRules::grade(node(true, 2, 12, 0)).badge, "array · locked, ±12 µs");
  EXPECT_NE(g.reason.find(" Its +1 ms jitter margin is part of the alignment"), std::string::npos);
  EXPECT_EQ(GradeRules::grade(node(true, 2, 12, 0)).reason.find("margin"), std::string::npos);
  // This shorter form has 26 characters and is still accepted, with both figures at three digits.
  EXPECT_EQ(GradeRules::grade(node(true, 2, 999, 400)).badge, "locked · ±999 µs · +400 ms");
}

TEST(Grade, UnseenAsleepAndZone) {
  // Mode 2 with zero error would be a lock, but a node that is not seen is graded unseen first.
  GradeSample s = node(false, 2, 0);
  Grade g = GradeRules::grade(s);
  EXPECT_EQ(g.cls, GradeClass::unseen);
  EXPECT_EQ(g.label, "unseen · node not answering");
  EXPECT_EQ(g.badge, "unseen · not answering");
  // It promises only what happens: a node found again where it is listed, or by its hello.
  EXPECT_EQ(g.reason,
            "The node is not answering probes — check it is powered and on the network; it re-joins when it answers "
            "at its listed address, or when a paired node says hello from a new one (each start does).");
  // A network sample without node data reads the same as a node that does not answer.
  s.node.reset();
  EXPECT_EQ(GradeRules::grade(s).badge, "unseen · not answering");

  s = node(false, 1, 0);
  // A known silence turns the wording to asleep, while the label still opens with unseen.
  s.node->silentS = 7;
  g = GradeRules::grade(s);
  EXPECT_EQ(g.badge, "asleep · 7 s");
  EXPECT_EQ(g.label, "unseen · asleep, silent 7 s");

  s = node(false, 1, 0);
  // The zone lag outranks the missing answer for the class; only the badge tells that the node is
  // silent.
  s.zoneLagMs = 400;
  g = GradeRules::grade(s);
  EXPECT_EQ(g.cls, GradeClass::zone);
  EXPECT_EQ(g.badge, "zone · not answering");
  s.node->seen = true;
  EXPECT_EQ(GradeRules::grade(s).badge, "zone · +400 ms");
  // Lost replaces the class but not the link, which still says zone, so the kind of link
  // underneath stays readable.
  s.lost = true;
  g = GradeRules::grade(s);
  EXPECT_EQ(g.cls, GradeClass::lost);
  EXPECT_EQ(g.link, GradeLink::zone);
  EXPECT_EQ(g.badge, "lost · reconnecting…");
}

TEST(Grade, OverridesInOrder) {
  GradeSample s = local("USB", 10);
  // Parked and the scene are set together, and parked wins.
  s.parked = true;
  s.sceneName = "Movie";
  EXPECT_EQ(GradeRules::grade(s).cls, GradeClass::parked);
  s.parked = false;
  // The scene name is still set here, so it supplies the hold text although link numbers are
  // present too. They speak only after the name is cleared below.
  s.linkHold = GradeSample::LinkHoldNumbers{40.0, 45.0, 9.3, {3, 4}};
  Grade g = GradeRules::grade(s);
  EXPECT_EQ(g.label, "held · new to scene");
  EXPECT_EQ(g.reason,
            "Joined after scene “Movie” was set (USB, 10 ms), so it stays unused — add it from the Scenes menu, or "
            "route it by hand.");
  s.sceneName.reset();
  g = GradeRules::grade(s);
  EXPECT_EQ(g.label, "held · link budget");
  EXPECT_NE(g.reason.find("at 40.0 of 45.0 Mbps: only a lighter 2-channel stream (9.3 Mbps) fits, and lanes 3, 4 are"),
            std::string::npos);
  // With no lanes to name, the reason switches from the lighter stream to what the speaker needs.
  s.linkHold->cutLanes.clear();
  EXPECT_EQ(GradeRules::grade(s).reason.rfind("This computer’s Wi-Fi is full at 40.0 of 45.0 Mbps and this speaker "
                                              "needs 9.3 Mbps", 0), 0u);

  // g was graded before the lanes were cleared. The dictionary carries the class as its wire word,
  // "held", not as an enum value.
  const auto dict = GradeRules::gradeDict(g);
  ASSERT_EQ(dict.size(), 3u);
  EXPECT_EQ(dict.at("cls"), "held");
  EXPECT_EQ(dict.at("label"), "held · link budget");
  EXPECT_TRUE(dict.count("reason"));
}

// A node that answers with nothing routed to it reads unrouted, never steering towards a lock
// the array has no stream to give; once something is routed (or it is a zone, or locked) its
// link class speaks again, and an unseen one is still unseen.
TEST(Grade, AnUnroutedNodeReadsUnrouted) {
  GradeSample s = node(true, 1, 0);
  s.unrouted = true;
  Grade g = GradeRules::grade(s);
  EXPECT_EQ(g.cls, GradeClass::held);
  EXPECT_EQ(g.badge, "unrouted · answering");
  // The search is for fragments, so "steering" or "locked" in the reason would fail as well.
  EXPECT_EQ(g.reason.find("steer"), std::string::npos) << g.reason;
  EXPECT_EQ(g.reason.find("lock"), std::string::npos) << g.reason;
  s.unrouted = false;
  EXPECT_EQ(GradeRules::grade(s).cls, GradeClass::steering);

  // Unrouted ranks below both unseen and zone, so the flag changes nothing in these two samples.
  s = node(false, 1, 0);
  s.unrouted = true;
  EXPECT_EQ(GradeRules::grade(s).cls, GradeClass::unseen);
  s = node(true, 1, 0);
  s.unrouted = true;
  s.zoneLagMs = 400;
  EXPECT_EQ(GradeRules::grade(s).cls, GradeClass::zone);
}
