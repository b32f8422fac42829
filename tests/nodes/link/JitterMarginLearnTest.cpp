// The margin a node's link earns from its own stalls: what a stall is, how long it is kept and
// how it comes down, the ceiling, and how it joins the node's automatic margin (never below it,
// never for a margin the user set), on the book's injected clock.
#include <gtest/gtest.h>

#include <limits>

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

TEST(jitter_Stalls, AMissIsTheMarginPlusWhatWasMissed) {
  EXPECT_EQ(NetNode::stallFromMiss(75, 125.4), 200);
  EXPECT_EQ(NetNode::stallFromMiss(-10, 60), 60);
  EXPECT_EQ(NetNode::stallFromMiss(75, 0), std::nullopt);
  EXPECT_EQ(NetNode::stallFromMiss(75, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(NetNode::stallFromMiss(75, 400), 475) << "the longest miss a margin may ride";
  // Longer than any margin: an outage (a cut link, a node away), which earns no margin.
  EXPECT_EQ(NetNode::stallFromMiss(75, 401), std::nullopt);
  EXPECT_EQ(NetNode::stallFromMiss(75, 14'000), std::nullopt);
  EXPECT_EQ(NetNode::stallFromMiss(75, 1e12), std::nullopt);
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
