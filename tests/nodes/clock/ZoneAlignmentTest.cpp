// Zone lags, the whole-home step, alignment delays and the published array latency.
#include <gtest/gtest.h>

#include <cmath>

#include "nodes/LinkRulesFixture.hpp"
#include "nodes/link/Zone.hpp"
#include "nodes/clock/ZoneAlignment.hpp"

using NetNode::Entry;
using zone_align_Rules = LinkRulesFixture;
using ZoneAlignment::Result;

namespace {

// Puts lip, step, margins and trims last with neutral defaults, so a case passes only the terms it
// is about. The argument order differs from compute(), which takes trims third.
Result align(const std::map<std::string, double>& bases, const std::map<std::string, int>& lags,
             double lip = 0, int step = 0, const std::map<std::string, int>& margins = {},
             const std::map<std::string, double>& trims = {}) {
  // isNetUID goes in as the predicate that tells network outputs from local ones; the expectations
  // below give lip and step to net: uids but not to usb: ones.
  return ZoneAlignment::compute(bases, lags, trims, lip, step, margins, ZoneAlignment::isNetUID);
}

}  // namespace

TEST(zone_align_Lag, InForceWithinThePlayoutBudget) {
  struct Case {
    int setting, pipe, expected;
  };
  // Each expected value is the setting, raised to at least 150, then capped by what the pipe
  // leaves of 650 ms: 2000 at 210 gives 650 - 210 = 440. The cap beats the floor (150 at 600 gives
  // 50), a pipe of 650 or more leaves 0, and a negative pipe counts as 0.
  const Case cases[] = {{2000, 210, 440}, {2000, 120, 530}, {400, 210, 400}, {100, 210, 150},
                        {400, 700, 0},    {2000, 650, 0},   {2000, -40, 650}, {150, 600, 50}};
  for (const auto& c : cases)
    EXPECT_EQ(NetNode::effectiveZoneLagMs(c.setting, c.pipe), c.expected)
        << c.setting << " at " << c.pipe;
  // Without a reading the pipe counts as 210 ms; otherwise the reading is rounded to the nearest
  // millisecond.
  EXPECT_EQ(NetNode::pipeMsFromReading(std::nullopt), 210);
  EXPECT_EQ(NetNode::pipeMsFromReading(119.5), 120);
  EXPECT_EQ(NetNode::pipeMsFromReading(119.4), 119);
}

TEST(zone_align_Step, LargestLagOnlyWhenWholeHomeIsOnWithoutVideo) {
  EXPECT_EQ(NetNode::wholeHomeStepMs(true, false, {400, 600}), 600);
  EXPECT_EQ(NetNode::wholeHomeStepMs(false, false, {400, 600}), 0);
  EXPECT_EQ(NetNode::wholeHomeStepMs(true, true, {400, 600}), 0);
  EXPECT_EQ(NetNode::wholeHomeStepMs(true, false, {}), 0);
}

TEST_F(zone_align_Rules, ZonesOverTheListAndThePrimary) {
  useNodes({Entry("net:den", "10.0.0.2", "Den", 41100, true, 5000),
            Entry("net:kit", "10.0.0.3", "Kitchen")});
  const NetNode::ProbeFacts pipe210{std::nullopt, 210.0}, pipe700{std::nullopt, 700.0};
  // No primary listed: the opt-in uid with zone set would be a zone; here den is one.
  EXPECT_TRUE(NetNode::isZone("net:den"));
  // Uids match whatever their letter case.
  EXPECT_TRUE(NetNode::isZone("net:DEN"));
  EXPECT_FALSE(NetNode::isZone("net:kit"));
  EXPECT_FALSE(NetNode::isZone("net:unlisted"));
  EXPECT_EQ(NetNode::zoneLagMs("net:den", pipe210), 440);  // stored as 2000
  // Empty facts fall back to the 210 ms pipe, hence the same 440.
  EXPECT_EQ(NetNode::zoneLagMs("net:den", NetNode::ProbeFacts{}), 440);
  EXPECT_EQ(NetNode::zoneLagMs("net:den", pipe700), 0);
  EXPECT_EQ(NetNode::zoneLagMs("net:kit", pipe210), 0);

  // The zone flag is set on both entries, but net:twk-node is the primary here and so is no zone,
  // which also makes its lag 0.
  useNodes({Entry("net:twk-node", "quill-node", "Pi node", 41100, true, 400),
            Entry("net:den", "10.0.0.2", "Den", 41100, true, 400)});
  EXPECT_FALSE(NetNode::isZone("net:twk-node"));
  EXPECT_EQ(NetNode::zoneLagMs("net:twk-node", pipe210), 0);
  EXPECT_TRUE(NetNode::isZone("net:den"));

  useNodes({Entry("net:twk-node", "quill-node", "Pi node", 41100, true, 400)});
  EXPECT_FALSE(NetNode::isZone("net:TWK-NODE"));
}

TEST(zone_align_Compute, ZonesTakeTheLipTrimAndTheirShareOfTheStep) {
  const std::map<std::string, double> bases = {{"usb:a", 180}, {"net:b", 120}, {"net:z1", 560},
                                               {"net:z2", 100}, {"net:z3", 180}};
  const std::map<std::string, int> lags = {{"net:z1", 400}, {"net:z2", 600}, {"net:z3", 400}};
  // Only non-zones set maxBase, so usb:a's 180 wins over z1's 560. A base above maxBase adds no
  // negative delay: z1 gets 0 + 10, while z2 gets 180 - 100 + 10 = 90.
  Result r = align(bases, lags, 10);
  EXPECT_EQ(r.maxBase, 180);
  EXPECT_EQ(r.align.at("net:z1"), 10);
  EXPECT_EQ(r.align.at("net:z2"), 90);
  EXPECT_EQ(r.align.at("net:z3"), 10);
  EXPECT_EQ(r.align.at("usb:a"), 0);       // local outputs: no lip trim, no step
  EXPECT_EQ(r.align.at("net:b"), 10 + 60);

  // A non-zone net output waits the whole step; a zone waits only the step less its own lag, so z1
  // adds 600 - 400 = 200 and z2, whose lag is the step, adds nothing.
  Result s = align(bases, lags, 10, 600);
  EXPECT_EQ(s.align.at("net:b"), r.align.at("net:b") + 600);
  EXPECT_EQ(s.align.at("usb:a"), 0);
  EXPECT_EQ(s.align.at("net:z1"), 10 + 200);      // lag 400
  EXPECT_EQ(s.align.at("net:z2"), 90 + 0);        // lag 600
}

TEST(zone_align_Compute, OnlyZonesGiveMaxBaseZero) {
  Result r = align({{"net:z1", 300}, {"net:z2", 100}}, {{"net:z1", 400}, {"net:z2", 600}}, 10, 600);
  EXPECT_EQ(r.maxBase, 0);
  EXPECT_EQ(r.align.at("net:z1"), 10 + 200);
  EXPECT_EQ(r.align.at("net:z2"), 10 + 0);
  EXPECT_EQ(align({}, {}).maxBase, 0);
}

TEST(zone_align_Compute, MarginsRaiseBasesButZoneMarginsMoveNoOne) {
  const std::map<std::string, double> bases = {{"net:big", 176}, {"net:mid", 100}, {"usb:l", 50},
                                               {"net:z", 90}};
  const std::map<std::string, int> lags = {{"net:z", 400}};
  Result plain = align(bases, lags);
  EXPECT_EQ(plain.maxBase, 176);

  // The margin lifts the largest base to 176 + 75 = 251, so every other non-zone waits 75 longer
  // while net:big itself stays at 0.
  Result raised = align(bases, lags, 0, 0, {{"net:big", 75}});
  EXPECT_EQ(raised.maxBase, 251);
  EXPECT_EQ(raised.align.at("net:big"), plain.align.at("net:big"));
  EXPECT_EQ(raised.align.at("net:mid"), plain.align.at("net:mid") + 75);
  EXPECT_EQ(raised.align.at("usb:l"), plain.align.at("usb:l") + 75);

  // A zero margin and one for a uid without a base must leave the entire result unchanged.
  EXPECT_EQ(align(bases, lags, 0, 0, {{"net:big", 0}, {"net:gone", 30}}), plain);

  // A zone's margin counts towards its own base only: 176 - (90 + 75) = 11 instead of 86.
  Result zoneMargin = align(bases, lags, 0, 0, {{"net:z", 75}});
  EXPECT_EQ(zoneMargin.maxBase, plain.maxBase);
  for (const char* uid : {"net:big", "net:mid", "usb:l"})
    EXPECT_EQ(zoneMargin.align.at(uid), plain.align.at(uid)) << uid;
  EXPECT_EQ(zoneMargin.align.at("net:z"), plain.align.at("net:z") - 75);
}

TEST(zone_align_Compute, TrimsSkipZonesAndUidsWithoutBase) {
  const std::map<std::string, double> bases = {{"net:a", 100}, {"net:z", 50}, {"usb:b", 80}};
  // Trims add to the delay and may be negative: usb:b gets 100 - 80 - 2 = 18. The zone keeps its
  // plain 50, and a trim alone creates no entry.
  Result r = align(bases, {{"net:z", 400}}, 0, 0, {},
                   {{"net:a", 3.5}, {"net:z", 20}, {"usb:b", -2}, {"net:nobase", 9}});
  EXPECT_EQ(r.align.at("net:a"), 3.5);
  EXPECT_EQ(r.align.at("net:z"), 50);
  EXPECT_EQ(r.align.at("usb:b"), 18);
  EXPECT_FALSE(r.align.count("net:nobase"));
}

TEST(zone_align_Published, FramesClampedAndTruncated) {
  // 1024 + (180 + 10) ms * 48 frames per ms = 10144.
  EXPECT_EQ(ZoneAlignment::publishedFrames(1024, 180, 10, 0, 48000), 10144u);
  EXPECT_EQ(ZoneAlignment::publishedFrames(1024, 180, 10, 600, 48000), 10144u + 28800u);
  // Raising maxBase by 75 ms moves the figure by 75 * 48 frames; the fixed 1024 cancels out.
  EXPECT_EQ(ZoneAlignment::publishedFrames(1024, 255, 10, 0, 48000) -
                ZoneAlignment::publishedFrames(1024, 180, 10, 0, 48000),
            3600u);
  // 5000 ms would be 240000 frames, so the result stops at 192000, four seconds at this rate.
  EXPECT_EQ(ZoneAlignment::publishedFrames(1024, 5000, 0, 0, 48000), 192000u);
  EXPECT_EQ(ZoneAlignment::publishedFrames(0, -100, -50, 0, 48000), 0u);
  EXPECT_EQ(ZoneAlignment::publishedFrames(0, 0.01, 0, 0, 48000), 0u);  // 0.48 frames truncated
  // NaN must come out as 0, since converting it to an unsigned integer is undefined in C++.
  EXPECT_EQ(ZoneAlignment::publishedFrames(std::nan(""), 0, 0, 0, 48000), 0u);
  // The render's own frames and the largest speaker delay add to the same figure: the
  // two-speaker graph at a 512-frame buffer, 8 ms speaker delay, no bases: 61 ms.
  EXPECT_EQ(ZoneAlignment::publishedFrames(1024, 0, 0, 0, 48000, 1536, 8), 1024u + 1536u + 384u);
  EXPECT_EQ(ZoneAlignment::publishedFrames(1024, 180, 10, 600, 48000, 1536, 8), 10144u + 28800u + 1536u + 384u);
}
