#pragma once
// The room-health popover's texts, as pure functions of the recorder's summary: the stat cells
// of this host, the busy line, the empty sentences, and each node row's minutes and holes lines.
// Pure functions; any thread.
#include <optional>
#include <string>
#include <vector>

#include "nodes/health/RoomHealth.hpp"

namespace RoomHealthTexts {

inline constexpr const char* kTitle = "Room health";
inline constexpr const char* kWindow = "last 30 min";
inline constexpr const char* kThisMac = "This computer";
inline constexpr const char* kMeasuring = "Measuring\u2026";
inline constexpr const char* kCollecting = "Collecting \u2014 the first seconds land shortly.";
inline constexpr const char* kNoNodes = "No network speakers yet \u2014 this fills in once one joins.";
inline constexpr const char* kNoHoles = "No delivery holes in the last 30 minutes.";
inline constexpr const char* kLegend =
    "A hole is a moment the audio reached a speaker late and it went briefly quiet. Each bar is one minute: "
    "solid in the array, faint steering or held, hollow asleep or lost.";
inline constexpr const char* kHint = "Shows room health for the last 30 minutes";
inline constexpr const char* kHelp = "Room health \u2014 the last 30 minutes of every network speaker";
inline constexpr const char* kStripPrefix = "Last 30 minutes: ";

// One stat cell: its caption (as written; the view shows it in upper case) and its value.
struct StatCell {
  std::string caption;
  std::string value;
  bool operator==(const StatCell&) const = default;
};

// "network", "load" (or "load · busy") and "link", left to right.
std::vector<StatCell> statCells(const RoomHealth::HostSummary& mac);
// "Busy for N of the last 30 minutes" from 0.5 busy minutes up; none below.
std::optional<std::string> busyLine(const RoomHealth::HostSummary& mac);
// The sentence shown instead of rows when the summary has no node; none when it has nodes.
std::optional<std::string> emptySentence(const RoomHealth::Summary& summary);

// The class words: "array", "zone", "best effort", … "lost".
std::string word(RoomHealth::Cls cls);
// The minutes per class from 0.5 up, "array 28 min · held 2 min"; else "under a minute sampled"
// or "not sampled yet".
std::string minutesText(const RoomHealth::NodeSummary& node);
// "no holes", or "holes 1 in 10 min · 3 in 30" with " · last ≈ 40 ms" when known; then
// " · " + congestionText when the node's link was congested in the window.
std::string holesText(const RoomHealth::NodeSummary& node);
// "link congested 3 min" (or "under a minute") while this host's sends to the node were refused
// for longer than its jitter margin; empty when they never were.
std::string congestionText(const RoomHealth::NodeSummary& node);
// "clock ±85 µs", with " · widest ±2.6 ms" when the window's widest was more than twice that,
// or "clock widest ±2.6 ms" while the stream is not timed now; none when the record has no
// figure: how well the host knows the node's clock, the loose node of the array standing out.
std::optional<std::string> clockText(const RoomHealth::NodeSummary& node);
// The holes line as the popover shows it: holesText, then " · " and clockText when there is one.
std::string holesLine(const RoomHealth::NodeSummary& node);
// Whether the holes line is drawn in the primary ink (one hole or more in 30 minutes, or a
// congested link).
bool holesStand(const RoomHealth::NodeSummary& node);
// The strip's accessible name: "Last 30 minutes: " + minutesText.
std::string stripName(const RoomHealth::NodeSummary& node);

}  // namespace RoomHealthTexts
