/*
 * Tests the texts and bar sizes of the signal path display. The first part covers the rail: source
 * title, the expandable section, level bars and lane letters. The second feeds chainFacts lists of
 * routed speakers and checks the one-line description and the longer help, above all when the line
 * may say that no lossy codec is involved.
 */
#include "uilogic/SignalPathRules.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace SignalPathRulesTestCases {

using namespace SignalPathRules;

// The word "discrete" is removed wherever it occurs in a title, but it marks the source as
// discrete only at the start.
TEST(SignalPathRail, TitleExtractionStateBarsAndLetters) {
  EXPECT_EQ(sourceTitle("stereo 2.0 \u2192 upmix"), "2.0");
  EXPECT_EQ(sourceTitle("discrete 7.1.4"), "7.1.4");
  EXPECT_EQ(sourceTitle("discrete 5.1 discrete x"), "5.1 x");
  EXPECT_TRUE(isDiscrete("discrete 7.1.4"));
  EXPECT_FALSE(isDiscrete("stereo discrete"));

  EXPECT_FALSE(extractExpanded(true, false, false));  // stopped: collapsed, the open flag kept
  EXPECT_FALSE(extractExpanded(true, true, true));
  EXPECT_TRUE(extractExpanded(true, true, false));
  EXPECT_FALSE(extractTappable(false, false));
  EXPECT_FALSE(extractTappable(true, true));

  struct Case {
    double level, collapsed, expanded;  // expanded in a 100-point track
    const char* percent;
  };
  // Bars show 2.2 times the level, capped at full width: 0.1 gives 22 of 100 points, and 1 / 2.2
  // already fills the track. Small levels keep a minimum of 4 or 3 points. The percentage uses the
  // raw level, so 0.5 reads 50% beside a full bar, and is padded to four characters.
  for (const Case& c : {Case{0, 4, 3, "  0%"}, Case{0.01, 4, 3, "  1%"}, Case{0.1, 26 * 0.22, 22, " 10%"},
                        Case{1 / 2.2, 26, 100, " 45%"}, Case{0.5, 26, 100, " 50%"}, Case{1, 26, 100, "100%"}}) {
    EXPECT_NEAR(collapsedBarWidth(c.level), c.collapsed, 1e-9) << c.level;
    EXPECT_NEAR(expandedBarWidth(c.level, 100), c.expanded, 1e-9) << c.level;
    EXPECT_EQ(percentText(c.level), c.percent);
  }
  EXPECT_EQ(rateLine(48, "1.9 ms"), "48 kHz \u00b7 1.9 ms");
  EXPECT_EQ(laneLetters(RoleSet{}), "");
  // The roles are given out of order to show that the output follows a fixed order of its own.
  EXPECT_EQ(laneLetters(RoleSet{Role::TR, Role::SUB, Role::L, Role::RL, Role::C}), "L C SUB RL TR");
}

namespace {
// The name is "N" plus the id, which makes the per-speaker help lines predictable.
ChainLink routedAs(std::string id, std::string conn, std::optional<NetNode::Tier> tier = std::nullopt) {
  return ChainLink{id, "N" + id, std::move(conn), tier};
}
// Steps back over the given number of separators and returns what follows, so 3 yields the last
// three parts. The line must hold at least that many separators, and parts must be 1 or more.
std::string tail(const std::string& line, std::size_t parts) {
  std::size_t at = line.size();
  for (std::size_t i = 0; i < parts; ++i) at = line.rfind(" \u00b7 ", at - 1);
  return line.substr(at + std::string(" \u00b7 ").size());
}
}  // namespace

TEST(ChainFacts, PartsTable) {
  const ChainFacts none = chainFacts(48, {});
  EXPECT_EQ(none.line, "48 kHz Float32 engine \u00b7 no speakers routed");
  EXPECT_EQ(none.help, "Nothing is routed, so no link carries audio yet.");

  struct Case {
    std::vector<ChainLink> routed;
    std::size_t tailParts;
    std::string tail;
  };
  const NetNode::Tier wide{6, true, false}, narrow{2, false, false};
  // An id starting with "net:" makes a link a node whatever its connection says, so "Bluetooth"
  // there counts as PCM. An unreported format or a lossy link drops the "no lossy codec" claim.
  const Case cases[] = {
      {{routedAs("a", "Built-in"), routedAs("b", "USB"), routedAs("c", "Wired")}, 3,
       "wired PCM \u00b7 no lossy codec \u00b7 speaker DSP downstream"},
      {{routedAs("a", "AirPlay 2"), routedAs("b", "Thunderbolt")}, 3,
       "AirPlay codec not reported \u00b7 1 link format not reported \u00b7 speaker DSP downstream"},
      {{routedAs("net:a", "Wi-Fi node", wide), routedAs("net:b", "Wi-Fi node", narrow)}, 3,
       "nodes 16/24-bit PCM \u00b7 no lossy codec \u00b7 speaker DSP downstream"},
      {{routedAs("net:a", "Bluetooth")}, 3, "node PCM \u00b7 no lossy codec \u00b7 speaker DSP downstream"},
      {{routedAs("a", "Bluetooth"), routedAs("b", "Bluetooth"), routedAs("c", "x"), routedAs("d", "y")}, 3,
       "2 Bluetooth links lossy (SBC/AAC) \u00b7 2 link formats not reported \u00b7 speaker DSP downstream"},
      {{routedAs("a", "Bluetooth")}, 2, "Bluetooth link lossy (SBC/AAC) \u00b7 speaker DSP downstream"},
  };
  for (const Case& c : cases) {
    const ChainFacts f = chainFacts(48, c.routed);
    EXPECT_TRUE(f.line.starts_with("48 kHz Float32 engine \u00b7 ")) << f.line;
    EXPECT_EQ(tail(f.line, c.tailParts), c.tail) << f.line;
    // Looks through the whole line, so the claim can't slip in ahead of the compared tail.
    EXPECT_EQ(f.line.find("no lossy codec") != std::string::npos, c.tail.find("no lossy codec") != std::string::npos);
  }

  // The node without a tier adds no depth to the line, which shows just 16-bit from the other,
  // while the help lists it as not negotiated.
  const ChainFacts mixed = chainFacts(44, {routedAs("net:a", "Bluetooth"), routedAs("net:b", "Wi-Fi node", narrow), routedAs("d", "USB")});
  EXPECT_EQ(mixed.line, "44 kHz Float32 engine \u00b7 nodes 16-bit PCM \u00b7 wired PCM \u00b7 no lossy codec \u00b7 speaker DSP "
                        "downstream");
  EXPECT_EQ(mixed.help,
            "System audio is mixed to 44 kHz Float32 by the system (the definition of system capture) and the engine "
            "processes in Float32. Per routed speaker:\nNnet:a: PCM, depth not negotiated yet\nNnet:b: " +
                narrow.label() + "\nNd: USB PCM\nEvery speaker applies its own DSP after us \u2014 true of every array.");
}

}  // namespace SignalPathRulesTestCases
