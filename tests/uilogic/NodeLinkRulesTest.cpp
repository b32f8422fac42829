/*
 * Checks the rows, texts and button rules for a network node's link, its jitter margin, its
 * removal and its role as a zone. The row tests fill a NodeLinkFacts value and compare the labels
 * in order, then single values, because rows come and go with the facts and shift the positions of
 * those after them. The press and step tests call functions that return the request to send, or
 * nothing when the state already holds.
 */
#include <gtest/gtest.h>

#include "uilogic/NodeLinkRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace NodeLinkRulesTestCases {

using namespace NodeLinkRules;

namespace {

// Keeps only the labels, so that one comparison shows which rows exist and in what order.
std::vector<std::string> factLabels(const std::vector<FactRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

}  // namespace

TEST(NodeLinkRows, SilentNodeShowsTheEmptyStatus) {
  NodeLinkFacts facts;
  // The text brings its own leading "link", which the row drops because its label already says so.
  facts.linkBudgetText = "link 1.8 of 30.0 Mbps";
  const auto rows = factRows(facts);
  EXPECT_EQ(factLabels(rows),
            (std::vector<std::string>{"Playout", "Buffer", "Transport", "Servo skips (frames)", "Link"}));
  EXPECT_EQ(rows[0].value, "fill-steered");
  EXPECT_EQ(rows[1].value, "0 ms");
  EXPECT_EQ(rows[2].value, "16-bit PCM");
  EXPECT_EQ(rows[3].value, "0");
  EXPECT_EQ(rows[3].help, std::string(kServoSkipsHelp));
  EXPECT_EQ(rows[4].value, "1.8 of 30.0 Mbps");
  EXPECT_TRUE(trailingRows(facts).empty());
}

TEST(NodeLinkRows, BusyNodeShowsEveryRowInOrder) {
  NodeLinkFacts facts;
  facts.telemetry.mode = 2;
  facts.telemetry.derrUs = -350;
  facts.telemetry.fillMs = 42;
  facts.telemetry.wide = true;
  // Servo skips have a row even at zero, while the delivery hole, healed and tier rows appear only
  // with something to show, as the silent node proves.
  facts.telemetry.servoSkips = 7;
  facts.telemetry.deliveryHoles = 2;
  facts.telemetry.lastHoleMs = 120;
  // At 48 kHz there are 48 frames in a millisecond, so 96 healed frames read as 2 ms.
  facts.telemetry.recentHealedFrames = 96;
  // The tier is 16-bit although the telemetry says wide: the Transport row follows the node's
  // telemetry and the Tier row the tier, so the two can differ. The price is (2*2*48000*8 +
  // 307200)/1e6 = 1.8432, shown as 1.8.
  facts.tier = NetNode::Tier{2, false, false};
  facts.linkBudgetText = "link 1.8 of 30.0 Mbps";
  facts.isSigned = true;
  facts.withheld = true;
  const auto rows = factRows(facts);
  EXPECT_EQ(factLabels(rows), (std::vector<std::string>{"Playout", "Buffer", "Transport", "Servo skips (frames)",
                                                    "Delivery holes", "Healed", "Tier", "Link"}));
  // The error is -350 but prints as a magnitude behind the plus-minus sign.
  EXPECT_EQ(rows[0].value, "deadline-locked \u00b7 \u00b1350 \u00b5s");
  EXPECT_EQ(rows[1].value, "42 ms");
  EXPECT_EQ(rows[2].value, "24-bit PCM \u00b7 healing duplicates");
  EXPECT_EQ(rows[4].value, "2 \u00b7 last \u2248 120 ms");
  EXPECT_EQ(rows[4].help, std::string(kDeliveryHolesHelp));
  EXPECT_EQ(rows[5].value, "2 ms this window");
  EXPECT_EQ(rows[6].value, "2 ch \u00b7 16-bit \u00b7 no duplicates \u00b7 1.8 Mbps");
  // Signing and Stream are kept apart from the fact rows, so Link stays the last of those.
  EXPECT_EQ(factLabels(trailingRows(facts)), (std::vector<std::string>{"Signing", "Stream"}));
  EXPECT_EQ(trailingRows(facts)[1].value, "Withheld \u2014 see the notice; not on the link");
}

// The clock row stands after Playout only while the stream is timed by a locked fit; its figure
// reads in µs, to a tenth below 10 µs, and in ms from 1 ms (a relock, a link whose packets wait).
TEST(NodeLinkRows, ClockRowOnlyWhileTimed) {
  NodeLinkFacts facts;
  EXPECT_EQ(factLabels(factRows(facts)),
            (std::vector<std::string>{"Playout", "Buffer", "Transport", "Servo skips (frames)", "Link"}));
  // 9.96 would round to 10.0 at one decimal, so it already prints as a whole 10, and 999.4 still
  // stays in microseconds. The same facts value is reused, so each pass replaces the figure before
  // it.
  for (const auto& [us, text] : std::vector<std::pair<double, std::string>>{
           {0.04, "\u00b10.0 \u00b5s"}, {0.63, "\u00b10.6 \u00b5s"}, {9.96, "\u00b110 \u00b5s"},
           {184.4, "\u00b1184 \u00b5s"}, {999.4, "\u00b1999 \u00b5s"}, {2600, "\u00b12.6 ms"}}) {
    facts.clockUs = us;
    const auto rows = factRows(facts);
    ASSERT_EQ(rows[1].label, "Clock");
    EXPECT_EQ(rows[1].value, text) << us;
    EXPECT_EQ(rows[1].help, std::string(kClockHelp));
    // The clock row takes index 1 and pushes Buffer down by one.
    EXPECT_EQ(rows[2].label, "Buffer");
  }
}

TEST(NodeLinkRows, TierLanesArePricedWithinOneToSix) {
  // 6 lanes 16-bit: (2*6*48000*8 + 307200)/1e6 = 4.9152; 1 lane: 1.0752.
  EXPECT_EQ(tierText(NetNode::Tier{8, false, false}), "8 ch \u00b7 16-bit \u00b7 no duplicates \u00b7 4.9 Mbps");
  // Only the price is held within the range: the text still says 0 channels while one lane is
  // charged, just as 8 channels above are charged as 6.
  EXPECT_EQ(tierText(NetNode::Tier{0, false, false}), "0 ch \u00b7 16-bit \u00b7 no duplicates \u00b7 1.1 Mbps");
  // Wide with duplicates doubles a four-byte stream: 2*(4*2*48000*8+307200)/1e6 = 6.7584.
  EXPECT_EQ(tierText(NetNode::Tier{2, true, true}), "2 ch \u00b7 24-bit \u00b7 healing duplicates \u00b7 6.8 Mbps");
}

TEST(NodeLinkRows, Signing) {
  NetNodeTelemetry t;
  // Unsigned with nothing asked by the node gives no text at all, not an empty one.
  EXPECT_FALSE(signingText(false, t));
  EXPECT_EQ(signingText(true, t), "Signed \u00b7 HMAC-SHA256");
  // The refused figure is rejAuth as it stands, with rejStale in the brackets; the two are not
  // added up.
  t.sig = 2;
  t.rejAuth = 3;
  t.rejStale = 1;
  EXPECT_EQ(signingText(true, t), "Signed \u00b7 HMAC-SHA256 \u00b7 session-bound \u00b7 3 refused by node (1 stale)");
  // For an unsigned stream the node's auth answer decides: false gives no text, true gives the
  // note about the missing key.
  NetNodeTelemetry asks;
  asks.auth = false;
  EXPECT_FALSE(signingText(false, asks));
  asks.auth = true;
  EXPECT_EQ(signingText(false, asks), "Required by node \u2014 no key on this computer");
}

TEST(NodeLinkJitter, TextAndSteps) {
  // The second field marks an automatic margin, and the reason shows only then; the fixed 100 ms
  // drops its "Wi-Fi".
  EXPECT_EQ(marginText({75, true, "Wi-Fi"}), "+75 ms (Wi-Fi)");
  EXPECT_EQ(marginText({100, false, "Wi-Fi"}), "+100 ms");
  // Steps are 25 ms and stop at the ends: 10 down would be -15 and gives 0, 390 up would be 415
  // and gives 400.
  EXPECT_EQ(marginDown(10), 0);
  EXPECT_EQ(marginDown(100), 75);
  EXPECT_EQ(marginUp(390), 400);
  EXPECT_EQ(marginUp(75), 100);
  // Choosing automatic sends a request only when the margin is not automatic already.
  EXPECT_FALSE(autoSends({75, true, "Wi-Fi"}));
  EXPECT_TRUE(autoSends({100, false, ""}));
  EXPECT_EQ(autoHelp(75),
            "By path: 75 ms when the node or this computer is on Wi-Fi, 100 ms while this computer is busy, "
            "0 when both are wired and this computer is quiet");
}

TEST(NodeLinkForget, PrimaryNameAndTexts) {
  // Without a known primary no uid matches, and the comparison ignores letter case.
  EXPECT_FALSE(isPrimaryUid("net:pi", std::nullopt));
  EXPECT_TRUE(isPrimaryUid("net:Pi.Local", std::string("net:pi.local")));
  EXPECT_FALSE(isPrimaryUid("net:other", std::string("net:pi.local")));
  NetNode::Entry entry("net:den", "10.0.0.4", "Den node");
  // A name passed in wins over the entry's own, which is the fallback.
  EXPECT_EQ(displayName(std::string("Den"), entry), "Den");
  EXPECT_EQ(displayName(std::nullopt, entry), "Den node");
  EXPECT_EQ(forgetHelp("Den node"),
            "Remove Den node from this computer\u2019s list and drop its key; pair it again to bring it back");
  EXPECT_EQ(forgetTitle("Den node"), "Forget Den node?");
  // The second sentence depends on how the row can be controlled, so that it names a way that
  // works for this entry.
  EXPECT_EQ(primaryForgetText(NetNode::PiRowControl::optOut),
            "The Pi node cannot be forgotten here \u2014 it anchors the array. "
            "Engineer \u203a Setup extras \u203a \u201cStop looking\u201d switches it off.");
  EXPECT_EQ(primaryForgetText(NetNode::PiRowControl::none),
            "The Pi node cannot be forgotten here \u2014 it anchors the array. "
            "Its entry is set by hand; edit the node list to remove it.");
  // A primary node gets the explaining text even when the second flag would allow the forget chip.
  EXPECT_EQ(forgetRowKind(true, true), ForgetRowKind::primaryText);
  EXPECT_EQ(forgetRowKind(false, true), ForgetRowKind::forgetChip);
  EXPECT_EQ(forgetRowKind(false, false), ForgetRowKind::nothing);
}

TEST(ZoneRules, LitChipsSendNothingAndStepsAreUnpinned) {
  // The argument is the present state, not the wanted one. Pressing the chip that is already lit
  // gives no request, so these four return nothing.
  EXPECT_FALSE(pressZone(true));
  EXPECT_FALSE(pressArrayMember(false));
  EXPECT_FALSE(pressLight(false));
  EXPECT_FALSE(pressFull(true));
  // A request holds the zone flag, the lag and the full flag. A press fills in only what it
  // changes and leaves the others empty; light and full both keep the node a zone.
  EXPECT_EQ(pressZone(false), (ZoneRequest{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(pressArrayMember(true), (ZoneRequest{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(pressLight(true), (ZoneRequest{true, std::nullopt, false}));
  EXPECT_EQ(pressFull(false), (ZoneRequest{true, std::nullopt, true}));
  // The lag moves by 50 ms from the value given, and 2000 goes on to 2050 with no stop there.
  EXPECT_EQ(lagDown(150), (ZoneRequest{true, 100, std::nullopt}));
  EXPECT_EQ(lagUp(2000), (ZoneRequest{true, 2050, std::nullopt}));
}

TEST(ZoneRules, WholeHomeStatus) {
  EXPECT_EQ(wholeHomeStatus(false, false, 650), "off \u2014 zones lag the array");
  // Video mode is checked before the lag text, so a whole-home setting that is on still reads as
  // off.
  EXPECT_EQ(wholeHomeStatus(true, true, 650), "off in video mode");
  EXPECT_EQ(wholeHomeStatus(true, false, 650), "whole-home: +650 ms \u2014 the array waits for the farthest zone");
}

}  // namespace NodeLinkRulesTestCases
