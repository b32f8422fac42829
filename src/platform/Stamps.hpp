#pragma once
// Time stamps of dates, always in the C locale: the ISO 8601 internet form in UTC with whole
// seconds ("2025-03-07T18:04:11Z") and the local hour and minute of the current time zone
// ("19:04"). Dates come from MainLoop::wallNow(). Any thread.
#include <chrono>
#include <string>

namespace Stamps {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the reference date that stored
// property-list dates count from.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;

std::string iso8601UTC(std::chrono::system_clock::time_point date);
std::string localHourMinute(std::chrono::system_clock::time_point date);

}  // namespace Stamps
