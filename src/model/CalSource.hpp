#pragma once
// CalSource: how the calibration in force was measured, kept in the user defaults: "cal.source"
// is "mac" (the computer's own microphone) or "phone", and "cal.sourceName" names the phone.
// The one writer the Calibrate task and the store share. Any normal thread.
#include <optional>
#include <string>

namespace CalSource {

inline constexpr const char* kSourceKey = "cal.source";
inline constexpr const char* kSourceNameKey = "cal.sourceName";

// With a phone's name: "phone" and the name; without: "mac", and any stored name is removed.
void save(const std::optional<std::string>& phoneName);

}  // namespace CalSource
