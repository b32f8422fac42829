#pragma once
// Times of day and dates in the user's locale (ICU), for the few texts that follow the locale
// rather than the C locale of Text::format. The local time zone is the process's (TZ), read
// afresh on every call. Main thread or any other; not the real-time ones (they allocate).
#include <chrono>
#include <string>

namespace LocaleTime {

// The time of day of `at` in the locale's short time style, without the date ("14:05",
// "2:05 PM"). `locale` is an ICU locale id; empty means the process's default locale.
std::string shortTimeOfDay(std::chrono::system_clock::time_point at, const std::string& locale = {});

// Day, abbreviated month, hour (with AM/PM where the locale uses it) and minute of `at`, in the
// locale's order and separators, without year or seconds ("13 Dec, 14:05", "Dec 13, 2:05 PM").
std::string dayMonthTime(std::chrono::system_clock::time_point at, const std::string& locale = {});

}  // namespace LocaleTime
