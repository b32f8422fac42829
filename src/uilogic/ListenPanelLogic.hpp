#pragma once
// The Listen panel's rules, without a toolkit: which view the selection shows, the speaker's
// state line, a lane row's help text and the linked group's chips (their titles and the
// speakers each one toggles). Numbers are formatted in the C locale. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceMeasurement.hpp"
#include "model/SpeakerDevice.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace ListenPanelLogic {

inline constexpr std::string_view kPlayingNow = "Playing now";
inline constexpr std::string_view kRoutedToPlay = "Routed to play";
inline constexpr std::string_view kNothingRouted = "Nothing routed to this speaker yet.";
inline constexpr std::string_view kAway = "Away";
inline constexpr std::string_view kAwayLanes = "This speaker is away \u2014 it plays its lanes again when it is back.";
inline constexpr std::string_view kRoomResponse = "Room response";
inline constexpr std::string_view kSolo = "Solo";
inline constexpr std::string_view kMute = "Mute";
inline constexpr std::string_view kHide = "Hide";
inline constexpr std::string_view kSoloHelp = "Hear only this speaker";
inline constexpr std::string_view kMuteHelp = "Silence this speaker";
inline constexpr std::string_view kHideHelp =
    "Remove this speaker from the array \u2014 restore it from the Hidden menu on the stage";
inline constexpr std::string_view kUnrouted = "unrouted";
inline constexpr std::string_view kGroupSoloHelp = "Hear only these speakers";
inline constexpr std::string_view kMultiNote = "Click a row to focus one speaker. Linked edits live in Tune.";
inline constexpr std::string_view kSpeaker = "Speaker";
inline constexpr std::string_view kNothingSelected = "Nothing selected";
inline constexpr std::string_view kClickASpeaker = "Click a speaker in the room to see what it plays.";

enum class View { empty, one, multi };

// The selection's view: its speakers are AppStore::selectionDevices (ids naming no speaker are
// already left out there).
View viewFor(const std::vector<SpeakerDevice>& selection);

// "Routed"/"Not routed" ("Away" for a speaker that is gone and keeps its place), the delay
// (measured arrival, else the reported latency) and the trim when its magnitude exceeds
// 0.05 dB, joined with " · ".
std::string stateLine(const SpeakerDevice& device, const DeviceMeasurement& measurement);
// What the lane list says when it has no row: a speaker that is away says so; otherwise
// nothing is routed to it.
std::string_view noLanesText(const SpeakerDevice& device);

// A lane row's help text for the speaker's name.
std::string laneTooltip(std::string_view name, const AppStoreRules::PlayingNowRow& row);

// "S"/"M" helps and the row's focus help in the linked list.
std::string soloHelp(std::string_view name);
std::string muteHelp(std::string_view name);
std::string focusHelp(std::string_view name);
// n + " linked".
std::string linkedHeading(std::size_t count);
// The routing badge, or "unrouted".
std::string badgeOrUnrouted(const SpeakerDevice& device);

// A group chip: its title and the ids it toggles (those whose flag equals "all of them"), in
// selection order.
struct GroupChip {
  std::string title;
  std::vector<std::string> targets;
};
GroupChip groupMute(const std::vector<SpeakerDevice>& selection);
GroupChip groupSolo(const std::vector<SpeakerDevice>& selection);

}  // namespace ListenPanelLogic
