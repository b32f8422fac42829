/*
 * Builds the strings and choices the Listen panel displays from speaker values handed in, keeping
 * nothing between calls and changing no speaker. The single-speaker texts branch on the device's
 * status, its channels' roles or a lane's share. The two group chips go through one shared
 * template and differ only in the flag read and the titles; a chip names the speakers to toggle
 * and leaves the toggling to the caller.
 */
#include "uilogic/ListenPanelLogic.hpp"

#include <cmath>

#include "model/Role.hpp"
#include "platform/Text.hpp"

namespace ListenPanelLogic {

View viewFor(const std::vector<SpeakerDevice>& selection) {
  if (selection.empty()) return View::empty;
  return selection.size() == 1 ? View::one : View::multi;
}

std::string stateLine(const SpeakerDevice& device, const DeviceMeasurement& measurement) {
  bool routed = false;
  for (const auto& channel : device.chans) routed = routed || !channel.roles.empty();
  // Being lost outranks routing: a lost speaker whose channels still have roles reads "Away", not
  // "Routed".
  std::string line = device.status == DeviceStatus::lost ? std::string(kAway) : routed ? "Routed" : "Not routed";
  line += " \u00b7 ";
  if (measurement.measuredArrivalMs) {
    line += Text::format("+%.0f ms measured", *measurement.measuredArrivalMs);
  } else {
    line += std::to_string(device.lat) + " ms reported";
  }
  // With one decimal, a trim of 0.04 dB would print as "+0.0 dB", so it is left out; -0.3 prints
  // as "-0.3 dB". A missing trim adds nothing either.
  if (measurement.levelTrimDB && std::fabs(*measurement.levelTrimDB) > 0.05) {
    line += " \u00b7 " + Text::format("%+.1f dB", *measurement.levelTrimDB);
  }
  return line;
}

std::string_view noLanesText(const SpeakerDevice& device) {
  return device.status == DeviceStatus::lost ? kAwayLanes : kNothingRouted;
}

std::string laneTooltip(std::string_view name, const AppStoreRules::PlayingNowRow& row) {
  const std::string plain = plainNameForCode(row.code);
  std::string text(name);
  // An empty share means no split to report, so the text names the lane alone.
  if (!row.share.empty()) {
    text += " carries " + row.share + " of the " + plain + " (" + row.code + ") lane \u2014 the rest comes from other speakers";
  } else {
    text += " carries the " + plain + " (" + row.code + ") lane";
  }
  return text;
}

std::string soloHelp(std::string_view name) { return "Solo " + std::string(name); }
std::string muteHelp(std::string_view name) { return "Mute " + std::string(name); }
std::string focusHelp(std::string_view name) { return "Click to focus " + std::string(name); }
std::string linkedHeading(std::size_t count) { return std::to_string(count) + " linked"; }

std::string badgeOrUnrouted(const SpeakerDevice& device) {
  return device.routingBadge().value_or(std::string(kUnrouted));
}

namespace {

template <class Flag>
GroupChip groupChip(const std::vector<SpeakerDevice>& selection, Flag flag, std::string_view allTitle,
                    std::string_view otherTitle) {
  // An empty selection counts as not all set, so it gets the "Mute all" or "Solo group" title and
  // no targets.
  bool all = !selection.empty();
  for (const auto& d : selection) all = all && flag(d);
  GroupChip chip{std::string(all ? allTitle : otherTitle), {}};
  // Picks the speakers whose toggle makes the group uniform. With muted flags yes, no, yes, the
  // chip reads "Mute all" and targets only the second; with all three muted it reads "Unmute all"
  // and targets all three.
  for (const auto& d : selection) {
    if (flag(d) == all) chip.targets.push_back(d.id);
  }
  return chip;
}

}  // namespace

GroupChip groupMute(const std::vector<SpeakerDevice>& selection) {
  return groupChip(selection, [](const SpeakerDevice& d) { return d.muted; }, "Unmute all", "Mute all");
}

GroupChip groupSolo(const std::vector<SpeakerDevice>& selection) {
  return groupChip(selection, [](const SpeakerDevice& d) { return d.solo; }, "Unsolo group", "Solo group");
}

}  // namespace ListenPanelLogic
