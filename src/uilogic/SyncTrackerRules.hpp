#pragma once
// The Engineer panel's closed-loop tracking row without a toolkit: the status line, the lock
// dot rule and the tooltips. Any thread but real-time.
#include <string>
#include <string_view>

namespace SyncTrackerRules {

inline constexpr std::string_view kTitle = "Closed-loop tracking";
inline constexpr std::string_view kAutoLabel = "AUTO";
inline constexpr std::string_view kSwitchHelp =
    "While playing, correlate the mic against each speaker's output every ~20 s and micro-trim its delay. Flipping "
    "this takes manual control; AUTO re-derives it from membership.";
inline constexpr std::string_view kAutoHelp =
    "Tracking follows the array: armed while a Bluetooth member is routed, dormant when every link is "
    "clock-disciplined (wired \u00b7 node).";

struct SyncFacts {
  bool live = false;
  bool armed = false;       // tracking is armed
  bool autoArm = false;     // the store derives tracking from membership
  bool bestEffort = false;  // a Bluetooth-class member is routed
  std::string engineStatus;
};

// Live and armed: the engine's sentence; auto: what membership says; armed: waits for the
// array; else "off".
std::string statusLine(const SyncFacts& facts);
// The lock dot: live, armed, and the engine's sentence begins with "locked" (case-sensitive).
bool showsLockDot(const SyncFacts& facts);

}  // namespace SyncTrackerRules
