#pragma once
// The Engineer panel's frame, TV face row and events section without a toolkit: the section
// column's headings and spacing, the TV face chips and which one is selected, the events' time
// text and how many rows show. Any thread but real-time.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace EngineerPanelRules {

// One entry of the section column: a heading with the space above and below it, or (no
// heading) the gap above an unheaded section.
struct Section {
  std::optional<std::string_view> heading;
  double above = 0;
  double below = 0;
};
// The fourteen rows, in order: signal path, folds, dynamics, latency budget, speakers, sync
// tracker, TV face, chain facts, link budget, mixing law, sender row, events, setup extras,
// export.
inline constexpr std::array<Section, 14> kSections{{
    {"Signal path", 0, 8},
    {"Folds", 20, 6},
    {"Dynamics", 20, 8},
    {"Latency budget", 20, 8},
    {"Speakers", 20, 8},
    {std::nullopt, 20, 0},
    {std::nullopt, 14, 0},
    {std::nullopt, 8, 0},
    {std::nullopt, 14, 0},
    {std::nullopt, 12, 0},
    {std::nullopt, 2, 0},
    {"Events", 20, 6},
    {"Setup extras", 20, 2},
    {std::nullopt, 16, 0},
}};
inline constexpr double kPadding = 18;
inline constexpr double kCorner = 16;

inline constexpr std::string_view kExportLabel = "Export diagnostics";
inline constexpr std::string_view kExportHelp = "Measurements, capabilities and curves as JSON in Downloads";

// TV face.
inline constexpr std::string_view kTvCaption = "TV face";
struct TvChip {
  std::string_view caption;
  std::string_view word;
  std::string_view help;
};
inline constexpr std::array<TvChip, 3> kTvChips{{
    {"POSTER", "poster",
     "The face this computer hosts (/face) \u2014 the TV's browser opens it via the beacon; the default"},
    {"MIRROR", "mirror", "This window as live video \u2014 for tuning sessions on the big screen"},
    {"OFF", "off", "TV shows the console"},
}};
// A chip is selected when the stored mode is its word exactly.
constexpr bool tvChipSelected(std::string_view mode, const TvChip& chip) { return mode == chip.word; }

// Events.
inline constexpr std::string_view kNoEvents =
    "Nothing yet \u2014 reconnects, sync corrections and task results land here.";
inline constexpr std::size_t kShownEvents = 14;
// How many of a log's rows show: the 14 newest.
constexpr std::size_t shownEvents(std::size_t logSize) { return logSize < kShownEvents ? logSize : kShownEvents; }
// "HH:mm:ss" in the process's local time zone; no date.
std::string eventTime(std::chrono::system_clock::time_point at);

}  // namespace EngineerPanelRules
