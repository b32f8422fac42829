#pragma once
// StartBlock: why the array cannot start now, in the words the window's Start button uses, for
// every face that shows a dimmed Start (the window's tooltip, the phone page). Pure; any thread.
#include <string_view>

namespace StartBlock {

inline constexpr std::string_view kNoTap = "Connect system audio first \u2014 open Setup from the File menu";
inline constexpr std::string_view kTaskRuns = "Wait for the running task to finish";
inline constexpr std::string_view kNothingRouted = "Route at least one channel first";
inline constexpr std::string_view kRoutedAway = "Every routed speaker is away \u2014 the array can start once one is back";
inline constexpr std::string_view kNoAudioSystem =
    "The computer\u2019s audio system is not running \u2014 the array can start once it is back";

// The phone's words for nothing routed: routing is done only in the window on the computer (the
// phone cannot route, and a program run without its window shows none until it is opened).
inline constexpr std::string_view kNothingRoutedOnPhone =
    "Route at least one channel first \u2014 speakers are routed in Quillary\u2019s window on the computer";

// The first reason that holds (no tap, a task running, nothing routed); empty when none does.
inline std::string_view reason(bool tapPresent, bool taskRuns, bool routed) {
  if (!tapPresent) return kNoTap;
  if (taskRuns) return kTaskRuns;
  if (!routed) return kNothingRouted;
  return {};
}

// A reason as the phone shows it: what can only be done on the computer says where.
inline std::string_view onPhone(std::string_view reason) {
  return reason == kNothingRouted ? kNothingRoutedOnPhone : reason;
}

}  // namespace StartBlock
