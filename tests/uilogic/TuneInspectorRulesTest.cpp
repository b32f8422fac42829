/*
 * Checks the text, visibility and geometry rules behind an inspector for selected speakers, from
 * its header down to the adjust cards. The cases pass plain values or hand-built speakers to free
 * functions and compare what comes back, so no test depends on another. Much of the weight lies on
 * boundaries: limits that are inclusive or exclusive, values clamped to a range, and numbers that
 * are rounded in one text and truncated in another.
 */
#include "uilogic/TuneInspectorRules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace TuneInspectorRulesTestCases {

using namespace TuneInspectorRules;

namespace {

// Channels are numbered from 1 in the order given, and an empty RoleSet makes a channel that
// exists but is not routed. The name starts out equal to the id, so a test that cares about the
// title sets its own.
SpeakerDevice inspectedSpeaker(const std::string& id, std::vector<RoleSet> channels) {
  SpeakerDevice d;
  d.id = id;
  d.name = id;
  int n = 1;
  for (RoleSet r : channels) d.chans.push_back(ChannelState{n++, r, 0});
  return d;
}

}  // namespace

TEST(TuneInspectorFrameRules, RowsFollowTheSelection) {
  const auto node = inspectedSpeaker("net:den", {RoleSet{Role::L}});
  const auto wired = inspectedSpeaker("usb:desk", {RoleSet{Role::R}});
  struct Case {
    std::vector<SpeakerDevice> selection;
    bool behavesAs, nodeSections;
  };
  // Behaves-as needs exactly one selected speaker. Of the two single selections only the one with
  // the net: id also gets the node sections, and two such nodes together get neither.
  const Case cases[] = {{{}, false, false},
                        {{node}, true, true},
                        {{wired}, true, false},
                        {{node, inspectedSpeaker("net:attic", {})}, false, false}};
  for (const auto& c : cases) {
    const auto rows = frameRows(c.selection);
    EXPECT_EQ(rows.behavesAs, c.behavesAs) << c.selection.size();
    EXPECT_EQ(rows.nodeSections, c.nodeSections) << c.selection.size();
  }
  EXPECT_TRUE(footnoteLines(std::nullopt, std::nullopt).empty());
  // Only the suggestion that is present makes a line, and it gains the "Tune suggests: " prefix
  // here. With both arguments present there are two lines.
  EXPECT_EQ(footnoteLines("Den \u2192 L", std::nullopt), std::vector<std::string>{"Tune suggests: Den \u2192 L"});
  EXPECT_EQ(footnoteLines("x", "LF polarity solved").size(), 2u);
}

TEST(TuneInspectorHeaderRules, TitleDetailAndWarning) {
  auto one = inspectedSpeaker("usb:desk", {RoleSet{}, RoleSet{}});
  one.name = "Desk";
  one.conn = "USB";
  one.lat = 12;
  EXPECT_EQ(headerTitle({}), "Nothing selected");
  EXPECT_EQ(headerDetail({}), "Pick a speaker on the soundstage.");
  // An empty selection has nothing routed either, yet it must not raise the silent warning.
  EXPECT_FALSE(showWarning({}));
  EXPECT_EQ(headerTitle({one}), "Desk");
  EXPECT_EQ(headerDetail({one}), "USB \u00b7 48 kHz \u00b7 12 ms \u00b7 2-channel device");
  one.extra = "Dolby";
  EXPECT_EQ(headerDetail({one}), "USB \u00b7 48 kHz \u00b7 12 ms \u00b7 2-channel device \u00b7 Dolby");
  EXPECT_TRUE(showWarning({one}));
  EXPECT_EQ(warningText({one}), "Silent \u2014 route at least one channel below.");

  // The first speaker has channels without roles and the last has no channels at all. Both count
  // as unrouted, which gives 2 of 3.
  const std::vector<SpeakerDevice> group{one, inspectedSpeaker("b", {RoleSet{Role::L}}), inspectedSpeaker("c", {})};
  EXPECT_EQ(headerTitle(group), "3 speakers \u00b7 linked");
  EXPECT_EQ(headerDetail(group), "Voicing applies to all 3 selected speakers. Channels stay per-device.");
  EXPECT_EQ(warningText(group), "2 of the selected devices have no routed channels.");
  EXPECT_FALSE(showWarning({group[1]}));
}

TEST(AlignmentRules, ButtonNeedsMoreThanOneMillisecondAndNoMicAlignment) {
  // The first row is already aligned, so the second alone decides. What counts is the distance
  // between suggested and applied in either direction: 0 against 1.01 shows the button just as 5
  // against 2 does.
  auto rows = [](double suggested, double applied) {
    return std::vector<Suggestion>{{"a", "A", 2, 0, 0}, {"b", "B", 2, suggested, applied}};
  };
  EXPECT_FALSE(showAlignButton({}, false));
  EXPECT_FALSE(showAlignButton(rows(0, 1.0), false));  // exactly 1.0 ms
  EXPECT_TRUE(showAlignButton(rows(0, 1.01), false));
  EXPECT_TRUE(showAlignButton(rows(5, 2), false));
  // The same 3 ms gap hides the button once a mic alignment is in force.
  EXPECT_FALSE(showAlignButton(rows(5, 2), true));

  EXPECT_EQ(alignFootnote(false, 4), "Drawn layout \u00b7 room \u2248 4.0 m wide \u2014 scrub on the stage");
  // Only the first 30 characters are compared, so the rest of the sentence may change without
  // breaking this test.
  EXPECT_EQ(alignFootnote(true, 4).substr(0, 30), "Mic-measured alignment active ");
  EXPECT_EQ(delayDisplay(3.2), "+3.2 ms");
  EXPECT_EQ(delayDisplay(0), "+0.0 ms");
  // 3.25 lies exactly halfway and is exact in binary, so one decimal gives 3.2 under
  // round-half-to-even.
  EXPECT_EQ(delayAccessibleValue(3.25), "3.2 milliseconds");
  EXPECT_EQ(distanceText(2.345), "2.3 m");
}

TEST(AlignmentRules, MiniBarGeometry) {
  struct Case {
    double suggested, applied, delayWidth, tickX;
  };
  // The bar spans 30 ms, so on 300 points 15 ms puts the tick at 150 and 7.5 ms fills 75. 45 ms is
  // held at the right end. The fill never falls below 2 points in these cases, as 0.1 ms would be
  // only 1 point, while the tick has no such minimum and may sit at 0.
  const Case cases[] = {{0, 0, 2, 0}, {15, 7.5, 75, 150}, {45, 30, 300, 300}, {10, 0.1, 2, 100}};
  for (const auto& c : cases) {
    const auto bar = miniBar(300, c.suggested, c.applied);
    EXPECT_DOUBLE_EQ(bar.delayWidth, c.delayWidth) << c.applied;
    EXPECT_DOUBLE_EQ(bar.tickX, c.tickX) << c.suggested;
  }
}

TEST(AlignmentRules, ProvenanceHelpByWordAndSource) {
  EXPECT_TRUE(provenanceIsMic("mic"));
  EXPECT_FALSE(provenanceIsMic("self"));
  EXPECT_EQ(provenanceHelp("mic", CalSource::phone("")), "Measured by Calibrate \u2014 the phone at the seat was the microphone");
  // The phone's name must not change the text, so a named and an unnamed phone give the same help.
  EXPECT_EQ(provenanceHelp("mic", CalSource::phone("Ann")), provenanceHelp("mic", CalSource::phone("")));
  EXPECT_EQ(provenanceHelp("mic", CalSource::mac()), "Mic-measured by Calibrate");
  EXPECT_EQ(provenanceHelp("mic", std::nullopt), "Mic-measured by Calibrate");
  EXPECT_EQ(provenanceHelp("self", std::nullopt), "Self-timed by the node \u2014 run Calibrate for mic truth");
  const std::string estimate = "Estimated from the latency the audio system reports \u2014 run Calibrate for mic truth";
  // Without a mic or self word the source is ignored, so a mac source still reads as an estimate,
  // and so does an empty word.
  EXPECT_EQ(provenanceHelp("est", CalSource::mac()), estimate);
  EXPECT_EQ(provenanceHelp("", std::nullopt), estimate);
}

TEST(CalibrationRules, FreshnessTurnsAfterSevenDays) {
  const std::chrono::system_clock::time_point date{std::chrono::seconds{1'700'000'000}};
  // 604800 seconds is 7 times 86400. The limit itself still counts as fresh and one second more
  // does not.
  EXPECT_EQ(freshnessWord(date + std::chrono::seconds(604800), date), "fresh");
  EXPECT_EQ(freshnessWord(date + std::chrono::seconds(604801), date), "re-run suggested");
  EXPECT_EQ(freshnessWord(date - std::chrono::hours(1), date), "fresh");  // a date in the future
}

TEST(CalibrationRules, ArrivalTextsRoundTheRowAndTruncateTheHelp) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double ms;
    std::optional<double> margin;
    const char* text;
    const char* help;
  };
  // Shared tail of the help for rows with a usable margin; the table holds only the number that
  // goes in front of it.
  const std::string sentence = " ms jitter margin its chirp carried; the array reads it at the margin in force.";
  // A margin of 74.6 shows as +75 in the row but as 74 in the help. Zero is still a margin and is
  // shown. Infinity, NaN and 1e19, which is beyond a 64-bit integer, are treated like no margin at
  // all.
  const Case cases[] = {
      {3.26, std::nullopt, "3.3 ms", "As measured."},
      {12.0, 74.6, "12.0 ms (+75)", "74"},
      {12.0, 0.0, "12.0 ms (+0)", "0"},
      {12.0, inf, "12.0 ms", "As measured."},
      {12.0, std::nan(""), "12.0 ms", "As measured."},
      {12.0, 1e19, "12.0 ms", "As measured."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arrivalText(c.ms, c.margin), c.text);
    // Wrapping the literal in std::string makes this compare the characters; two const char
    // pointers would compare addresses.
    const std::string help = c.help == std::string("As measured.") ? c.help
                                                                    : "As measured, with the +" + std::string(c.help) + sentence;
    EXPECT_EQ(arrivalHelp(c.margin), help);
  }
}

TEST(BassRules, ShareNeedsASubChannelAndASubRow) {
  const auto sub = inspectedSpeaker("sub", {RoleSet{Role::SUB}});
  const auto plain = inspectedSpeaker("desk", {RoleSet{Role::L}});
  const std::vector<AppStoreRules::PlayingNowRow> withSub{{"L", "left", "1\u00d7"}, {"SUB", "bass", "1/2"}};
  const std::vector<AppStoreRules::PlayingNowRow> without{{"L", "left", "1\u00d7"}};
  // Both halves are needed: the speaker must have a SUB channel and the playing rows must include
  // SUB. If either is absent the result is nullopt, not an empty string.
  EXPECT_EQ(bassShareText(sub, withSub), "bass 1/2");
  EXPECT_EQ(bassShareText(sub, without), std::nullopt);
  EXPECT_EQ(bassShareText(plain, withSub), std::nullopt);
  EXPECT_EQ(xoverDisplay(119.6), "120 Hz");
  EXPECT_EQ(xoverAccessibleValue(80), "80 hertz");
  EXPECT_EQ(xoverAccessibleLabel("Den"), "Crossover, Den");
  EXPECT_EQ(targetLabel("neutral"), "Neutral");
}

TEST(AdjustRules, FillAndDragLaw) {
  EXPECT_TRUE(adjustStartsOpen(std::nullopt));
  EXPECT_FALSE(adjustStartsOpen(false));
  EXPECT_EQ(cardHelp(DSPKey::bleed), "cross-feed into array \u00b7 drag to set \u00b7 double-click resets");

  // The loud range runs from 0 to 1.5, so 0.75 is half. Values outside a key's range are held at 0
  // or 1 before they become a width.
  EXPECT_DOUBLE_EQ(fillFraction(DSPKey::loud, 0.75), 0.5);
  EXPECT_DOUBLE_EQ(fillFraction(DSPKey::loud, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(fillFraction(DSPKey::exciter, -1.0), 0.0);
  // A zero fill still draws 12 points wide, so the width is not always proportional to the
  // fraction.
  EXPECT_DOUBLE_EQ(fillWidth(200, 0), 12);
  EXPECT_DOUBLE_EQ(fillWidth(200, 0.5), 100);

  // Plain: the pointer's place; past either end held at lo or hi.
  EXPECT_DOUBLE_EQ(dragValue(DSPKey::loud, 50, 200, 0.5, false), 0.375);
  EXPECT_DOUBLE_EQ(dragValue(DSPKey::loud, -20, 200, 0.5, false), 0);
  EXPECT_DOUBLE_EQ(dragValue(DSPKey::loud, 260, 200, 0.5, false), 1.5);
  // Fine: 100 points right of the fill edge on 200 points moves a tenth of the range.
  EXPECT_DOUBLE_EQ(dragValue(DSPKey::exciter, 100 + 100, 200, 0.5, true), 0.6);
  // Fine without a linked value is plain.
  EXPECT_DOUBLE_EQ(dragValue(DSPKey::exciter, 150, 200, std::nullopt, true), 0.75);

  // With no linked value the step starts from the middle of the range: 0.75 plus a twentieth of
  // 1.5, 0.075, makes 0.825. A linked value is its own base, as the 0.4 below shows.
  const auto mixed = accessibleStep(DSPKey::loud, std::nullopt);
  EXPECT_DOUBLE_EQ(mixed.base + mixed.step, 0.825);
  const auto linked = accessibleStep(DSPKey::bleed, 0.4);
  EXPECT_DOUBLE_EQ(linked.base, 0.4);
  EXPECT_DOUBLE_EQ(linked.step, 0.05);
  EXPECT_DOUBLE_EQ(linked.hi, 1.0);
}

}  // namespace TuneInspectorRulesTestCases
