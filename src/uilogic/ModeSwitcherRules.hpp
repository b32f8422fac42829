#pragma once
// The mode switcher's fixed segments: one per console mode, in the modes' order, each with its
// symbol and title. Any thread.
#include <array>
#include <string_view>

#include "model/ConsoleMode.hpp"

namespace ModeSwitcherRules {

struct Segment {
  ConsoleMode mode;
  std::string_view symbol;
  std::string_view title;
};

inline constexpr std::array<Segment, 3> kSegments{{
    {ConsoleMode::listen, "waveform", "Listen"},
    {ConsoleMode::tune, "slider.horizontal.3", "Tune"},
    {ConsoleMode::engineer, "chart.xyaxis.line", "Engineer"},
}};

inline constexpr double kTrackPadding = 3;
inline constexpr double kSegmentSpacing = 2;
inline constexpr double kSegmentHeight = 26;
inline constexpr double kSegmentPadding = 14;
inline constexpr double kLabelSpacing = 6;
inline constexpr double kTrackOpacity = 0.06;

}  // namespace ModeSwitcherRules
