/*
 * Pins the mode switcher's three segments, with their order, symbols and titles, and the text form
 * of each console mode.
 */
#include <gtest/gtest.h>

#include "uilogic/ModeSwitcherRules.hpp"

TEST(ModeSwitcherLogic, ThreeSegmentsInModeOrder) {
  const auto& s = ModeSwitcherRules::kSegments;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].mode, ConsoleMode::listen);
  EXPECT_EQ(s[0].symbol, "waveform");
  EXPECT_EQ(s[0].title, "Listen");
  EXPECT_EQ(s[1].mode, ConsoleMode::tune);
  EXPECT_EQ(s[1].symbol, "slider.horizontal.3");
  EXPECT_EQ(s[1].title, "Tune");
  EXPECT_EQ(s[2].mode, ConsoleMode::engineer);
  EXPECT_EQ(s[2].symbol, "chart.xyaxis.line");
  EXPECT_EQ(s[2].title, "Engineer");
}

TEST(ModeSwitcherLogic, ConsoleModeRawValuesAreExact) {
  for (const auto& segment : ModeSwitcherRules::kSegments) {
    EXPECT_EQ(fromRaw<ConsoleMode>(toRaw(segment.mode)), segment.mode);
  }
  // Parsing is exact: a change of case, a space on either side, a trailing newline or an empty
  // text yields no mode.
  for (const char* text : {"Tune", " tune", "tune ", "LISTEN", "", "engineer\n"}) {
    EXPECT_FALSE(fromRaw<ConsoleMode>(text).has_value()) << text;
  }
}
