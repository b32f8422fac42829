// The room-health record: rings, the recorder's pace and pruning, node summaries (minutes,
// strip, holes), causes, the state dictionary and its reuse, and a full 30-minute record under
// a concurrent reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/AllocationProbeGuard.hpp"
#include "nodes/health/RoomHealth.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/RunLoop.hpp"

using namespace RoomHealth;

namespace {

constexpr double kT0 = 800'000'000.0;  // seconds since the reference date

NodeSample node(double t, Cls c, int holes = 0, int lastHoleMs = 0, std::int64_t skips = 0,
                bool wired = false, bool busy = false, bool onWifi = false) {
  NodeSample s;
  s.t = t;
  s.cls = c;
  s.holes = holes;
  s.lastHoleMs = lastHoleMs;
  s.skips = skips;
  s.wired = wired;
  s.hostBusy = busy;
  s.hostOnWifi = onWifi;
  return s;
}

NodeSummary summarise30(const std::vector<NodeSample>& samples, double now) {
  return summarise("net:a", "A", samples, now, kWindowSeconds, kShortWindowSeconds);
}

std::string stripText(const NodeSummary& s) {
  std::string out;
  for (Mark m : s.strip) out.push_back(char(m));
  return out;
}

NodeSummary withHoles(std::int64_t holes, std::int64_t onWifi, std::int64_t busy) {
  NodeSummary s;
  s.holes30 = holes;
  s.holesOnHostWifi = onWifi;
  s.holesWhileBusy = busy;
  return s;
}

HostSummary hostWithCores(int cores) {
  HostSummary m;
  m.cores = cores;
  return m;
}

const std::string kWifiCause =
    "Likely cause: pauses on this computer’s Wi-Fi — a wired speaker’s audio arrived late while its "
    "lock held. An Ethernet cable on this computer takes that hop away.";
const std::string kNetworkCause =
    "Likely cause: the network paused (Wi-Fi or the router) — the speakers’ locks held, so the "
    "speakers are fine.";

}  // namespace

TEST(room_health_Ring, WrapsKeepingTheNewest) {
  Ring<int> r(3);
  EXPECT_FALSE(r.last());
  for (int i = 1; i <= 5; ++i) r.append(i);
  EXPECT_EQ(r.ordered(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(r.last(), 5);
  EXPECT_EQ(r.head(), 2);
  Ring<int> partial(4);
  partial.append(7);
  partial.append(8);
  EXPECT_EQ(partial.ordered(), (std::vector<int>{7, 8}));
  EXPECT_EQ(partial.last(), 8);
  Ring<int> tiny(0);  // a ring holds at least one element
  tiny.append(1);
  tiny.append(2);
  EXPECT_EQ(tiny.ordered(), (std::vector<int>{2}));
}

TEST(room_health_Classes, KeysMarksAndGradeMapping) {
  const char* keys[] = {"array", "zone", "best_effort", "steering", "held",
                        "parked", "asleep", "unseen", "lost"};
  const char marks[] = {'a', 's', 's', 's', 's', 's', 'o', 'o', 'o'};
  for (std::size_t i = 0; i < allCls.size(); ++i) {
    EXPECT_EQ(int(allCls[i]), int(i));
    EXPECT_EQ(key(allCls[i]), keys[i]);
    EXPECT_EQ(char(mark(allCls[i])), marks[i]) << keys[i];
  }
  struct Case {
    GradeClass grade;
    Cls awake, asleep;
  };
  const Case cases[] = {{GradeClass::array, Cls::array, Cls::array},
                        {GradeClass::bestEffort, Cls::bestEffort, Cls::bestEffort},
                        {GradeClass::steering, Cls::steering, Cls::steering},
                        {GradeClass::held, Cls::held, Cls::held},
                        {GradeClass::parked, Cls::parked, Cls::parked},
                        {GradeClass::zone, Cls::zone, Cls::zone},
                        {GradeClass::lost, Cls::lost, Cls::asleep},
                        {GradeClass::unseen, Cls::unseen, Cls::asleep}};
  for (const auto& c : cases) {
    EXPECT_EQ(cls(c.grade, false), c.awake) << toRaw(c.grade);
    EXPECT_EQ(cls(c.grade, true), c.asleep) << toRaw(c.grade);
  }
  EXPECT_EQ(uplinkFromWord("Wi-Fi"), Uplink::wifi);
  EXPECT_EQ(uplinkFromWord("Ethernet"), Uplink::ethernet);
  EXPECT_EQ(uplinkFromWord("loopback"), Uplink::unknown);
  EXPECT_EQ(uplinkFromWord(std::nullopt), Uplink::unknown);
  EXPECT_EQ(label(Uplink::unknown), std::nullopt);
}

TEST(room_health_Spans, CoverUntilTheNextSampleAtMostTenSeconds) {
  EXPECT_EQ(spans({0, 8, 16}, -100, 20), (std::vector<double>{8, 8, 4}));
  EXPECT_EQ(spans({0, 30, 60}, -100, 100), (std::vector<double>{10, 10, 10}));
  EXPECT_EQ(spans({-5, 3}, 0, 4), (std::vector<double>{3, 1}));  // clipped to the window
  EXPECT_EQ(spans({10, 5}, 0, 20), (std::vector<double>{0, 10}));  // time went back
  EXPECT_EQ(spans({25}, 0, 20), (std::vector<double>{0}));         // after now
  EXPECT_TRUE(spans({}, 0, 20).empty());
}

TEST(room_health_Recorder, DueEveryPointNineSeconds) {
  Recorder r(kRecorderCapacity);
  EXPECT_TRUE(r.due(kT0));
  r.recordHost(kT0, 1, 8, "Wi-Fi", 2, 30);
  EXPECT_FALSE(r.due(kT0 + 0.5));
  EXPECT_FALSE(r.due(kT0 + 0.89));
  EXPECT_TRUE(r.due(kT0 + 0.9));  // 0.9 apart as the clock's doubles hold it
  EXPECT_TRUE(r.due(kT0 + 8));
}

TEST(room_health_Node, HoleCountersOverTenAndThirtyMinutes) {
  const double now = kT0;
  NodeSummary s = summarise30({node(now - 1500, Cls::array, 2), node(now - 1200, Cls::array, 3),
                               node(now - 60, Cls::array, 5)},
                              now);
  EXPECT_EQ(s.holes30, 3);
  EXPECT_EQ(s.holes10, 2);

  // A counter that went back (restart) counts from 0 again, never negative; skips likewise.
  s = summarise30({node(now - 100, Cls::array, 5, 0, 900), node(now - 50, Cls::array, 1, 0, 40)}, now);
  EXPECT_EQ(s.holes30, 1);
  EXPECT_EQ(s.skips30, 40);

  // The sample before the window is the base of the first one inside it.
  s = summarise30({node(now - 2000, Cls::array, 10, 0, 100), node(now - 100, Cls::array, 12, 0, 160)},
                  now);
  EXPECT_EQ(s.holes30, 2);
  EXPECT_EQ(s.skips30, 60);
}

TEST(room_health_Node, LastAndWorstHoleLengths) {
  const double now = kT0;
  NodeSummary s = summarise30({node(now - 300, Cls::array, 0), node(now - 200, Cls::array, 1, 212),
                               node(now - 100, Cls::array, 1, 212), node(now - 10, Cls::array, 2, 90)},
                              now);
  EXPECT_EQ(s.lastHoleMs, 90);
  EXPECT_EQ(s.worstHoleMs, 212);
  NodeSummary none = summarise30({node(now - 10, Cls::array, 4, 300)}, now);
  EXPECT_EQ(none.holes30, 0);
  EXPECT_FALSE(none.lastHoleMs);
  EXPECT_FALSE(none.worstHoleMs);
}

TEST(room_health_Node, MinutesAndStripOfThirtyMinutes) {
  const double now = kT0;
  const double start = now - kWindowSeconds;
  std::vector<NodeSample> samples;
  for (int i = 0; i < 1800; ++i) {
    const Cls c = i < 1200 ? Cls::array : i < 1500 ? Cls::zone : Cls::held;
    samples.push_back(node(start + i, c));
  }
  NodeSummary s = summarise30(samples, now);
  EXPECT_NEAR(s.minutes[Cls::array], 20, 1e-9);
  EXPECT_NEAR(s.minutes[Cls::zone], 5, 1e-9);
  EXPECT_NEAR(s.minutes[Cls::held], 5, 1e-9);
  EXPECT_EQ(stripText(s), std::string(20, 'a') + std::string(10, 's'));
  EXPECT_EQ(s.now, Cls::held);

  // A slot keeps its worst class; minutes without samples stay '.'.
  NodeSummary mixed = summarise30({node(start + 5, Cls::array), node(start + 30, Cls::lost),
                                   node(start + 200, Cls::steering)},
                                  now);
  EXPECT_EQ(stripText(mixed), "o..s" + std::string(26, '.'));
}

TEST(room_health_Node, IdlePaceCountsFullyLongGapsTenSecondsEach) {
  const double now = kT0;
  std::vector<NodeSample> every8, every30;
  for (int i = 0; i < 20; ++i) every8.push_back(node(now - 160 + 8 * i, Cls::array));
  for (int i = 0; i < 5; ++i) every30.push_back(node(now - 150 + 30 * i, Cls::steering));
  EXPECT_NEAR(summarise30(every8, now).minutes[Cls::array], 160.0 / 60, 1e-9);
  EXPECT_NEAR(summarise30(every30, now).minutes[Cls::steering], 50.0 / 60, 1e-9);
}

TEST(room_health_Node, NowOnlyForAFreshSample) {
  EXPECT_EQ(summarise30({node(kT0 - 5, Cls::zone)}, kT0).now, Cls::zone);
  EXPECT_EQ(summarise30({node(kT0 - 10, Cls::zone)}, kT0).now, Cls::zone);
  EXPECT_FALSE(summarise30({node(kT0 - 11, Cls::zone)}, kT0).now);
  NodeSummary empty = summarise30({}, kT0);
  EXPECT_FALSE(empty.now);
  EXPECT_FALSE(empty.wired);
  EXPECT_EQ(stripText(empty), std::string(30, '.'));
}

// The clock line's uncertainty per node through the recorder: the last fresh sample's figure and
// the widest in the window (samples without one, an untimed stream, count for neither), so the
// loose node of two stands out; none in the dictionary while unknown.
TEST(room_health_Recorder, ClockUncertaintyPerNodeLastAndWidest) {
  Recorder r(kRecorderCapacity);
  r.recordHost(kT0, 1, 8, "Wi-Fi", 0, 30);
  r.recordNode("net:tight", "Tight", kT0 - 600, Cls::array, 0, 0, 0, false, false, 0.8);
  r.recordNode("net:tight", "Tight", kT0 - 5, Cls::array, 0, 0, 0, false, false, 0.6);
  r.recordNode("net:loose", "Loose", kT0 - 1900, Cls::array, 0, 0, 0, false, false, 5000);  // before the window
  r.recordNode("net:loose", "Loose", kT0 - 900, Cls::array, 0, 0, 0, false, false, 2600);    // a relock
  r.recordNode("net:loose", "Loose", kT0 - 300, Cls::array, 0, 0, 0, false, false, 140);
  r.recordNode("net:loose", "Loose", kT0 - 2, Cls::steering, 0, 0, 0, false, false, std::nullopt);
  r.recordNode("net:never", "Never", kT0 - 2, Cls::unseen, 0, 0, 0, false, false, std::nan(""));
  const Summary s = r.summary(kT0);
  ASSERT_EQ(s.nodes.size(), 3u);
  EXPECT_NEAR(*s.nodes[0].clockUs, 0.6, 1e-6);
  EXPECT_NEAR(*s.nodes[0].worstClockUs, 0.8, 1e-6);
  EXPECT_FALSE(s.nodes[1].clockUs) << "the last sample's stream was untimed";
  EXPECT_EQ(s.nodes[1].worstClockUs, 2600.0);
  EXPECT_FALSE(s.nodes[2].clockUs);
  EXPECT_FALSE(s.nodes[2].worstClockUs);
  const auto d = r.stateDict(kT0);
  EXPECT_EQ(d["nodes"][0]["clock_us"], 0.6);
  EXPECT_EQ(d["nodes"][0]["clock_worst_us"], 0.8);
  EXPECT_TRUE(d["nodes"][1]["clock_us"].is_null());
  EXPECT_EQ(d["nodes"][1]["clock_worst_us"], 2600.0);
  EXPECT_TRUE(d["nodes"][2]["clock_worst_us"].is_null());
  // A stale last sample says nothing of now.
  EXPECT_FALSE(r.summary(kT0 + 20).nodes[0].clockUs);
}

TEST(room_health_Causes, SentencesFromWhereTheHolesCame) {
  EXPECT_TRUE(likelyCauses({withHoles(0, 0, 0)}, hostWithCores(8)).empty());
  EXPECT_EQ(likelyCauses({withHoles(1, 0, 0)}, std::nullopt, 8),
            (std::vector<std::string>{kNetworkCause}));
  EXPECT_EQ(likelyCauses({withHoles(2, 1, 0)}, hostWithCores(8)),
            (std::vector<std::string>{kWifiCause}));
  const std::string busy34 =
      "Likely cause: this computer is busy — 3 of 4 holes came while its load was above its 8 cores. "
      "Quitting heavy apps gives the audio room.";
  EXPECT_EQ(likelyCauses({withHoles(3, 0, 2), withHoles(1, 0, 1)}, hostWithCores(8)),
            (std::vector<std::string>{busy34}));
  EXPECT_EQ(likelyCauses({withHoles(1, 1, 1)}, std::nullopt, 6),
            (std::vector<std::string>{
                kWifiCause, "Likely cause: this computer is busy — 1 of 1 hole came while its load was "
                            "above its 6 cores. Quitting heavy apps gives the audio room."}));
}

// A node whose sends were refused for longer than its jitter margin: the minutes its link was
// congested, the holes that came then (the node's counter arrives a poll after the spell, so the
// first sample after it still counts), and the cause that names it; the other node's holes on a
// calm link are not laid on the congestion.
TEST(room_health_Causes, ACongestedLinkIsNamedWithItsMinutesAndHoles) {
  Recorder r(kRecorderCapacity);
  r.recordHost(kT0, 1, 8, "Ethernet", 3.7, 30);
  for (int i = 0; i <= 180; ++i) {
    const double t = kT0 + i;
    const bool congested = i >= 60 && i < 150;  // 90 s
    const int holes = i < 61 ? 0 : i < 150 ? 2 : 3;  // 2 holes in the spell, 1 just after it
    r.recordNode("net:a", "Den", t, Cls::array, holes, 80, 0, true, congested);
    r.recordNode("net:b", "Hall", t, Cls::array, i < 170 ? 0 : 1, 40, 0, true);
  }
  const Summary s = r.summary(kT0 + 181);
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_NEAR(s.nodes[0].congestedMinutes, 1.5, 1e-9);
  EXPECT_EQ(s.nodes[0].holes30, 3);
  EXPECT_EQ(s.nodes[0].holesWhileCongested, 3);
  EXPECT_EQ(s.nodes[1].congestedMinutes, 0.0);
  EXPECT_EQ(s.nodes[1].holesWhileCongested, 0);
  EXPECT_EQ(s.causes, (std::vector<std::string>{
                          "Likely cause: Den’s link is congested — 3 of 4 holes came while this computer’s sends "
                          "were refused for longer than the jitter margin. The other speakers were not affected; a "
                          "wired link or a less crowded Wi-Fi channel gives the audio room."}));
  EXPECT_EQ(RoomHealth::stateDict(s)["nodes"][0]["congested_min"], 1.5);
  EXPECT_EQ(RoomHealth::stateDict(s)["nodes"][1]["congested_min"], 0.0);

  // Several congested links are named together; under half the holes they are not the cause.
  NodeSummary den = withHoles(2, 0, 0), hall = withHoles(1, 0, 0), loft = withHoles(5, 0, 0);
  den.name = "Den", hall.name = "Hall", loft.name = "Loft";
  den.holesWhileCongested = 2, hall.holesWhileCongested = 1;
  EXPECT_EQ(likelyCauses({den, hall}, hostWithCores(8), 8)[0].rfind(
                "Likely cause: the links of Den and Hall are congested — 3 of 3 holes", 0),
            0u);
  EXPECT_EQ(likelyCauses({den, hall, loft}, hostWithCores(8), 8), (std::vector<std::string>{kNetworkCause}));
}

// A node whose link was down (its datagrams refused as unreachable): its minutes, the holes that
// came then, and the cause naming it; the dictionary carries the minutes.
TEST(room_health_Causes, ALinkThatWasDownIsNamedWithItsMinutesAndHoles) {
  Recorder r(kRecorderCapacity);
  r.recordHost(kT0, 1, 8, "Ethernet", 3.7, 30);
  for (int i = 0; i <= 180; ++i) {
    const bool down = i >= 60 && i < 120;  // 60 s
    r.recordNode("net:a", "Den", kT0 + i, Cls::array, i < 61 ? 0 : 4, 900, 0, true, false, std::nullopt, down);
    r.recordNode("net:b", "Hall", kT0 + i, Cls::array, 0, 0, 0, true);
  }
  const Summary s = r.summary(kT0 + 181);
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_NEAR(s.nodes[0].linkDownMinutes, 1.0, 1e-9);
  EXPECT_EQ(s.nodes[0].holesWhileLinkDown, 4);
  EXPECT_EQ(s.nodes[0].holesWhileSent, 0);
  EXPECT_EQ(s.nodes[1].linkDownMinutes, 0.0);
  EXPECT_EQ(s.causes, (std::vector<std::string>{
                          "Likely cause: Den’s link is down — 4 of 4 holes came while this computer could not "
                          "reach it (network unreachable). The other speakers were not affected; check the cable or "
                          "the Wi-Fi of that speaker."}));
  EXPECT_EQ(RoomHealth::stateDict(s)["nodes"][0]["link_down_min"], 1.0);
}

// Holes while every send to the node went out are its path's losses: named when other nodes
// played whole and those holes are half or more; holes on every node are a pause of the network,
// and a cause on this computer's side comes first.
TEST(room_health_Causes, APathThatLosesPacketsIsNamedWhenOthersPlayedWhole) {
  NodeSummary den = withHoles(3, 0, 0), hall = withHoles(0, 0, 0), loft = withHoles(1, 0, 0);
  den.name = "Den", hall.name = "Hall", loft.name = "Loft";
  den.holesWhileSent = 3, loft.holesWhileSent = 1;
  const std::string denLoses =
      "Likely cause: Den’s path loses packets — 3 of 3 holes came while every send from this computer went out, "
      "so a hop beyond it (Wi-Fi or a router) drops them; this computer’s link is not congested. The other "
      "speakers were not affected.";
  EXPECT_EQ(likelyCauses({den, hall}, hostWithCores(8), 8), (std::vector<std::string>{denLoses}));
  EXPECT_EQ(likelyCauses({den, loft, hall}, hostWithCores(8), 8)[0].rfind(
                "Likely cause: the paths of Den and Loft lose packets — 4 of 4 holes", 0),
            0u);
  EXPECT_EQ(likelyCauses({den, loft}, hostWithCores(8), 8), (std::vector<std::string>{kNetworkCause}));
  NodeSummary busyDen = withHoles(3, 0, 3);
  busyDen.holesWhileSent = 3;
  EXPECT_EQ(likelyCauses({busyDen, hall}, hostWithCores(8), 8).size(), 1u);
  EXPECT_EQ(likelyCauses({busyDen, hall}, hostWithCores(8), 8)[0].rfind("Likely cause: this computer is busy", 0), 0u);
}

// A node that finds packets missing while every send to it went out is on a path that loses
// them, told with its worst share even when healing or concealment left no hole; its losses
// while (or a sample after) its link was congested are this host's drops, not the path's.
TEST(room_health_Causes, APathThatLosesPacketsIsToldWithItsShareEvenWithoutHoles) {
  Recorder r(kRecorderCapacity);
  for (int i = 0; i <= 180; ++i) {
    const bool lossy = i >= 60 && i < 120;
    const bool congested = i >= 130 && i < 140;
    const std::optional<double> loss = lossy ? 20.4 : congested || i == 140 ? 60.0 : 0.0;
    r.recordNode("net:a", "Den", kT0 + i, Cls::array, 0, 0, 0, true, congested, std::nullopt, false, loss);
    r.recordNode("net:b", "Hall", kT0 + i, Cls::array, 0, 0, 0, true, false, std::nullopt, false, 0.0);
  }
  const Summary s = r.summary(kT0 + 181);
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_NEAR(s.nodes[0].lossyMinutes, 1.0, 1e-9);
  EXPECT_NEAR(s.nodes[0].worstLossPct, 20.4, 1e-4);
  EXPECT_EQ(s.nodes[1].lossyMinutes, 0.0);
  EXPECT_EQ(s.causes, (std::vector<std::string>{
                          "Likely cause of the gaps: Den’s path loses packets — up to 20 % of the packets were lost "
                          "on the way while every send from this computer went out (not congestion here), so the "
                          "speakers heal or conceal the gaps; a hop beyond this computer (Wi-Fi or a router) drops "
                          "them. The other speakers were not affected."}));
  const auto dict = RoomHealth::stateDict(s);
  EXPECT_EQ(dict["nodes"][0]["lossy_min"], 1.0);
  EXPECT_EQ(dict["nodes"][0]["loss_worst_pct"], 20.4);
  EXPECT_EQ(dict["nodes"][0]["loss_pct"], 0.0);
  EXPECT_TRUE(dict["nodes"][1]["loss_pct"].is_number());
}

// A wall clock set back 73 minutes mid-record: sampling goes on at once, the holes before and
// after the step stay in the window, the node's state stays fresh, and the state dictionary is
// made afresh (it reads on the record's own time).
TEST(room_health_Recorder, AWallClockSetBackKeepsRecording) {
  Recorder r(kRecorderCapacity);
  int holes = 0;
  double t = kT0;
  auto sample = [&](int rise) {
    ASSERT_TRUE(r.due(t)) << "no sample due at " << t - kT0;
    r.recordHost(t, 0.5, 8, "Ethernet", 3.7, 30);
    holes += rise;
    r.recordNode("net:a", "Den", t, Cls::array, holes, 60, 0, true);
  };
  for (int i = 0; i < 60; ++i, t += 1) sample(i == 30 ? 2 : 0);
  EXPECT_EQ(r.stateDict(t)["nodes"][0]["holes_30m"], 2);
  t -= 4380;
  for (int i = 0; i < 60; ++i, t += 1) sample(i == 10 ? 3 : 0);
  EXPECT_EQ(r.nodeSampleCount("net:a"), 120);
  Summary s = r.summary(t);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].holes30, 5);
  EXPECT_EQ(s.nodes[0].now, Cls::array);
  EXPECT_NEAR(s.nodes[0].minutes[Cls::array], 2.0, 0.05);
  EXPECT_EQ(r.stateDict(t)["nodes"][0]["holes_30m"], 5);
}

TEST(room_health_Recorder, MarksSamplesWithTheHostStateAndSummarises) {
  Recorder r(kRecorderCapacity);
  r.recordHost(kT0, 9, 8, "Wi-Fi", 3.7, 30);
  r.recordNode("net:a", "Den", kT0, Cls::array, 0, 0, 0, true);
  r.recordNode("net:a", "Den", kT0 + 1, Cls::array, 3, 90, 0, true);  // 3 holes, busy, on Wi-Fi
  r.recordHost(kT0 + 1, 2, 8, "Ethernet", 3.7, 30);
  r.recordNode("net:a", "Den room", kT0 + 2, Cls::array, 4, 60, 0, true);  // 1 hole, quiet, wired
  r.recordNode("net:b", "Hall", kT0 + 2, Cls::unseen, 0, 0, 0, false);
  EXPECT_EQ(r.nodeSampleCount("net:a"), 3);
  EXPECT_EQ(r.nodeSampleCount("net:c"), 0);

  Summary s = r.summary(kT0 + 3);
  ASSERT_TRUE(s.mac);
  EXPECT_EQ(s.mac->uplink, "Ethernet");
  EXPECT_FALSE(s.mac->busy);
  EXPECT_NEAR(s.mac->busyMinutes, 1.0 / 60, 1e-9);
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[0].uid, "net:a");
  EXPECT_EQ(s.nodes[0].name, "Den room");
  EXPECT_EQ(s.nodes[0].holes30, 4);
  EXPECT_EQ(s.nodes[0].holesWhileBusy, 3);
  EXPECT_EQ(s.nodes[0].holesOnHostWifi, 3);
  EXPECT_EQ(s.nodes[1].uid, "net:b");
  // 3 of 4 holes on Wi-Fi and 3 of 4 while busy: both sentences, Wi-Fi first.
  ASSERT_EQ(s.causes.size(), 2u);
  EXPECT_EQ(s.causes[0], kWifiCause);
  EXPECT_EQ(s.causes[1].rfind("Likely cause: this computer is busy — 3 of 4 holes", 0), 0u);
}

// The rings are reserved when they are made: once a node has its ring, recording (also over a
// full ring, and with the minutely pruning) allocates nothing.
TEST(room_health_Recorder, RecordingIntoKnownRingsDoesNotAllocate) {
  REQUIRE_ALLOCATION_PROBE();
  Recorder r(120);
  const std::string uid = "net:a", name = "Den";
  const std::optional<std::string> wifi = "Wi-Fi";
  r.recordHost(kT0, 1, 8, wifi, 0, 30);
  r.recordNode(uid, name, kT0, Cls::array, 0, 0, 0, false);
  const auto before = AllocationProbe::threadCount();
  for (int i = 1; i < 400; ++i) {
    r.recordHost(kT0 + i, 1, 8, wifi, 0, 30);
    r.recordNode(uid, name, kT0 + i, Cls::array, i, 60, i, false);
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_EQ(r.nodeSampleCount(uid), 120);
}

TEST(room_health_Recorder, ForgetsNodesNotSampledForThirtyMinutes) {
  Recorder r(kRecorderCapacity);
  r.recordHost(kT0, 1, 8, std::nullopt, 0, 30);
  r.recordNode("net:old", "Old", kT0, Cls::array, 0, 0, 0, false);
  r.recordNode("net:new", "New", kT0, Cls::array, 0, 0, 0, false);
  for (double t = kT0 + 60; t <= kT0 + 1800; t += 60) {
    r.recordHost(t, 1, 8, std::nullopt, 0, 30);
    r.recordNode("net:new", "New", t, Cls::array, 0, 0, 0, false);
  }
  EXPECT_EQ(r.nodeSampleCount("net:old"), 1);  // exactly 30 minutes old: kept
  r.recordHost(kT0 + 1860, 1, 8, std::nullopt, 0, 30);
  EXPECT_EQ(r.nodeSampleCount("net:old"), 0);
  Summary s = r.summary(kT0 + 1860);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].uid, "net:new");
  // A pruning waits a minute after the last one.
  r.recordNode("net:late", "Late", kT0 + 1870, Cls::array, 0, 0, 0, false);
  r.recordHost(kT0 + 1870 + 1801, 1, 8, std::nullopt, 0, 30);
  EXPECT_EQ(r.nodeSampleCount("net:late"), 0);
}

TEST(room_health_Dict, KeysRoundingAndEmptyValues) {
  Summary s;
  EXPECT_EQ(stateDict(s).dump(), R"({"cause":null,"mac":null,"nodes":[],"window_min":30})");

  HostSummary m;
  m.uplink = std::nullopt;
  m.load1 = 2.25;
  m.cores = 8;
  m.busy = false;
  m.busyMinutes = 0.04;
  m.usedMbps = 1.8432;
  m.budgetMbps = 30;
  s.mac = m;
  NodeSummary n;
  n.uid = "net:a";
  n.name = "Den";
  n.now = Cls::bestEffort;
  n.minutes = {{Cls::array, 12.349}, {Cls::held, 0.04}, {Cls::lost, 0.05}};
  n.holes10 = 1;
  n.holes30 = 2;
  n.worstHoleMs = 212;
  n.skips30 = 7;
  n.strip = std::vector<Mark>(29, Mark::none);
  n.strip.push_back(Mark::solid);
  s.nodes = {n};
  s.causes = {"One.", "Two."};
  const auto d = stateDict(s);
  EXPECT_EQ(d["cause"], "One. Two.");
  EXPECT_EQ(d["mac"].dump(),
            R"({"budget_mbps":30.0,"busy":false,"busy_min":0.0,"cores":8,"load1":2.3,"uplink":"","used_mbps":1.8})");
  const auto& nd = d["nodes"][0];
  EXPECT_EQ(nd["now"], "best_effort");
  EXPECT_EQ(nd["min"].dump(), R"({"array":12.3,"lost":0.1})");
  EXPECT_EQ(nd["holes_10m"], 1);
  EXPECT_EQ(nd["holes_30m"], 2);
  EXPECT_EQ(nd["last_hole_ms"], 0);
  EXPECT_EQ(nd["worst_hole_ms"], 212);
  EXPECT_EQ(nd["skips_30m"], 7);
  EXPECT_EQ(nd["strip"], std::string(29, '.') + "a");
  n.now.reset();
  s.nodes = {n};
  EXPECT_EQ(stateDict(s)["nodes"][0]["now"], "");
}

TEST(room_health_Dict, ReusedForFiveSecondsAndRebuiltForAnEarlierTime) {
  Recorder r(kRecorderCapacity);
  r.recordHost(kT0, 1, 8, "Wi-Fi", 0, 30);
  const auto first = r.stateDict(kT0);
  r.recordHost(kT0 + 1, 1, 8, "Ethernet", 0, 30);
  EXPECT_EQ(r.stateDict(kT0 + 3), first);
  EXPECT_EQ(r.stateDict(kT0 + 5)["mac"]["uplink"], "Ethernet");
  r.recordHost(kT0 + 6, 1, 8, "Wi-Fi", 0, 30);
  EXPECT_EQ(r.stateDict(kT0 + 4)["mac"]["uplink"], "Wi-Fi");  // earlier than the stored one
}

// The store's pace over a full record with the manual clock: one host sample and one node sample
// a second for 2000 s while another thread keeps reading. The record keeps exactly 1800 samples
// per ring and its summary covers exactly the 30-minute window; no sample is lost.
TEST(room_health_Recorder, FullRecordUnderAConcurrentReader) {
  Recorder r(kRecorderCapacity);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      Summary s = r.summary(kT0 + 2000);
      for (const auto& n : s.nodes) EXPECT_LE(n.holes30, 1800);
      (void)r.stateDict(kT0 + 2000 + reads.load());
      reads.fetch_add(1);
    }
  });

  RunLoop loop(RunLoop::ClockKind::manual);
  int recorded = 0;
  int countAt1800 = -1;
  loop.schedule(1.0, 1.0, [&] {
    const double t = kT0 + loop.now();
    ASSERT_TRUE(r.due(t));
    r.recordHost(t, 0.5, 8, "Ethernet", 1.8432, 30);
    ++recorded;
    r.recordNode("net:a", "Den", t, Cls::array, recorded, 60, 0, true);
    if (recorded == 1800) countAt1800 = r.nodeSampleCount("net:a");
    // Every 100 samples, let the reader through at least once more, so reads and writes interleave.
    if (recorded % 100 == 0) {
      const int seen = reads.load();
      while (reads.load() == seen) std::this_thread::yield();
    }
  });
  loop.advance(2000);
  done = true;
  reader.join();

  EXPECT_EQ(recorded, 2000);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(countAt1800, 1800);  // every sample recorded under the reader is there
  EXPECT_EQ(r.nodeSampleCount("net:a"), 1800);
  // Samples at 201…2000 s; the window (201, 2001] gives each of them one second.
  Summary s = r.summary(kT0 + 2001);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_NEAR(s.nodes[0].minutes[Cls::array], 30.0, 1e-9);
  EXPECT_EQ(stripText(s.nodes[0]), std::string(30, 'a'));
  // The hole counter rose by one per sample: 1799 rises between the 1800 samples held.
  EXPECT_EQ(s.nodes[0].holes30, 1799);
  EXPECT_EQ(s.nodes[0].holes10, 599);
  ASSERT_TRUE(s.mac);
  EXPECT_EQ(s.mac->busyMinutes, 0);
  EXPECT_TRUE(s.causes.size() == 1 && s.causes[0] == kNetworkCause);
}
