#include "platform/Stamps.hpp"

#include <ctime>

#include "platform/Text.hpp"

namespace Stamps {

namespace {

std::time_t wholeSeconds(std::chrono::system_clock::time_point date) {
  return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
}

}  // namespace

std::string iso8601UTC(std::chrono::system_clock::time_point date) {
  std::time_t t = wholeSeconds(date);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Text::format("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

std::string localHourMinute(std::chrono::system_clock::time_point date) {
  std::time_t t = wholeSeconds(date);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Text::format("%02d:%02d", tm.tm_hour, tm.tm_min);
}

}  // namespace Stamps
