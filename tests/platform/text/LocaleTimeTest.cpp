/*
 * Checks time texts made for a named locale in the current time zone, which each test sets through
 * a scoped override. The English texts are matched in parts, which leaves the character before
 * "PM" open.
 */
#include "platform/text/LocaleTime.hpp"

#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"

TEST(LocaleTime, ShortTimeOfDayFollowsLocaleAndZone) {
  // 2026-03-04 13:05:42 UTC.
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1772629542}};
  {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(LocaleTime::shortTimeOfDay(at, "de_DE"), "13:05");
    const std::string us = LocaleTime::shortTimeOfDay(at, "en_US");
    EXPECT_EQ(us.substr(0, 4), "1:05");
    EXPECT_NE(us.find("PM"), std::string::npos) << us;
  }
  {
    ScopedTimeZone zone("Asia/Kolkata");  // +05:30, no daylight saving
    // 13:05 UTC plus 5 h 30 min is 18:35.
    EXPECT_EQ(LocaleTime::shortTimeOfDay(at, "de_DE"), "18:35");
  }
}

TEST(LocaleTime, DayMonthTimeUsesTheLocalesPatternWithoutYearOrSeconds) {
  // 2026-03-04 13:05:42 UTC.
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1772629542}};
  ScopedTimeZone zone("Asia/Kolkata");  // 18:35 local
  const std::string de = LocaleTime::dayMonthTime(at, "de_DE");
  const std::string us = LocaleTime::dayMonthTime(at, "en_US");
  EXPECT_NE(de.find("4."), std::string::npos) << de;
  EXPECT_NE(de.find("18:35"), std::string::npos) << de;
  EXPECT_EQ(us.find("Mar 4"), 0u) << us;
  EXPECT_NE(us.find("6:35"), std::string::npos) << us;
  EXPECT_NE(us.find("PM"), std::string::npos) << us;
  // The instant has 42 seconds in both zones, so ":42" would reveal seconds in either text, as
  // "2026" would the year.
  for (const std::string& text : {de, us}) {
    EXPECT_EQ(text.find("2026"), std::string::npos) << text;
    EXPECT_EQ(text.find(":42"), std::string::npos) << text;
  }
}
