/*
 * Formats one instant as UTC and as Berlin local time, one hour ahead.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/Stamps.hpp"
#include "support/ScopedTimeZone.hpp"

TEST(Stamps, UtcInternetDateAndLocalHourMinute) {
  using namespace std::chrono;
  // The 999 ms must be cut off: rounding would give 18:04:12.
  auto instant = system_clock::time_point(seconds(1741370651)) + milliseconds(999);
  EXPECT_EQ(Stamps::iso8601UTC(instant), "2025-03-07T18:04:11Z");
  ScopedTimeZone berlin("Europe/Berlin");
  EXPECT_EQ(Stamps::localHourMinute(instant), "19:04");
  EXPECT_EQ(Stamps::iso8601UTC(instant), "2025-03-07T18:04:11Z");
}
