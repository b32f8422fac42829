#include "uilogic/EngineerPanelRules.hpp"

#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace EngineerPanelRulesTestCases {

using namespace EngineerPanelRules;

TEST(EventsSectionRules, LocalTimesWithoutDatesAndTheNewestFourteen) {
  ScopedTimeZone zone("Europe/Berlin");
  using namespace std::chrono;
  // 2026-03-04 14:05:07 and 2026-07-01 00:00:12 in Berlin (UTC+1 in winter, +2 in summer).
  const auto winter = sys_days{year{2026} / 3 / 4} + hours{13} + minutes{5} + seconds{7} + milliseconds{900};
  const auto summer = sys_days{year{2026} / 6 / 30} + hours{22} + seconds{12};
  EXPECT_EQ(eventTime(winter), "14:05:07");
  EXPECT_EQ(eventTime(summer), "00:00:12");
  EXPECT_EQ(shownEvents(0), 0u);
  EXPECT_EQ(shownEvents(3), 3u);
  EXPECT_EQ(shownEvents(50), 14u);
}

TEST(TvFaceRowRules, ExactWordSelectsOneChip) {
  const auto selected = [](std::string_view mode) {
    std::string out;
    for (const auto& chip : kTvChips)
      if (tvChipSelected(mode, chip)) out += chip.caption;
    return out;
  };
  EXPECT_EQ(selected("poster"), "POSTER");
  EXPECT_EQ(selected("mirror"), "MIRROR");
  EXPECT_EQ(selected("off"), "OFF");
  EXPECT_EQ(selected("Poster"), "");
  EXPECT_EQ(selected("window"), "");
}

}  // namespace EngineerPanelRulesTestCases
