/*
 * Formats an event's moment as local time of day.
 */
#include "uilogic/EngineerPanelRules.hpp"

#include <cstdio>
#include <ctime>

namespace EngineerPanelRules {

std::string eventTime(std::chrono::system_clock::time_point at) {
  // Flooring first settles which second shows, because the library may round or truncate in
  // to_time_t.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "--:--:--";
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace EngineerPanelRules
