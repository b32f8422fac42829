/*
 * Words the recorder's figures for the popover, the host's cells and busy line from one summary
 * and each node's lines from another. The node lines are built in layers: minutesText feeds
 * stripName, while congestionText goes into holesText, which holesLine joins with clockText.
 * Optional figures leave out their part of the text, together with its separator.
 */
#include "uilogic/RoomHealthTexts.hpp"

#include <cmath>

#include "platform/Text.hpp"
#include "uilogic/ClockUncertaintyText.hpp"

namespace RoomHealthTexts {

using RoomHealth::Cls;

std::vector<StatCell> statCells(const RoomHealth::HostSummary& mac) {
  std::vector<StatCell> cells;
  cells.push_back({"network", mac.uplink.value_or("unknown")});
  // The cast makes the argument match %ld whatever integer type cores has.
  cells.push_back({mac.busy ? "load \u00b7 busy" : "load", Text::format("%.1f of %ld cores", mac.load1, long(mac.cores))});
  cells.push_back({"link", Text::format("%.0f", mac.usedMbps) + " of " + Text::format("%.0f", mac.budgetMbps) + " Mbps"});
  return cells;
}

std::optional<std::string> busyLine(const RoomHealth::HostSummary& mac) {
  // The negated comparison also sends a NaN to the case without a line.
  if (!(mac.busyMinutes >= 0.5)) return std::nullopt;
  return Text::format("Busy for %.0f of the last 30 minutes", mac.busyMinutes);
}

std::optional<std::string> emptySentence(const RoomHealth::Summary& summary) {
  if (!summary.nodes.empty()) return std::nullopt;
  // With no nodes, a present host summary selects the sentence about missing speakers; without
  // one, the data is still being collected.
  return summary.mac ? kNoNodes : kCollecting;
}

std::string word(Cls cls) {
  switch (cls) {
    case Cls::array: return "array";
    case Cls::zone: return "zone";
    case Cls::bestEffort: return "best effort";
    case Cls::steering: return "steering";
    case Cls::held: return "held";
    case Cls::parked: return "parked";
    case Cls::asleep: return "asleep";
    case Cls::unseen: return "unseen";
    case Cls::lost: return "lost";
  }
  return "";
}

std::string minutesText(const RoomHealth::NodeSummary& node) {
  std::string out;
  double total = 0;
  // Walking allCls rather than the map fixes the order of the words.
  for (Cls cls : RoomHealth::allCls) {
    auto it = node.minutes.find(cls);
    if (it == node.minutes.end()) continue;
    // Added before the half-minute filter, so that 0.3 and 0.2 minutes in two classes still read
    // as "under a minute sampled" and not as "not sampled yet".
    total += it->second;
    if (!(it->second >= 0.5)) continue;
    if (!out.empty()) out += " \u00b7 ";
    // Halves away from zero, as std::round does.
    out += word(cls) + " " + std::to_string(static_cast<long long>(std::round(it->second))) + " min";
  }
  if (!out.empty()) return out;
  return total > 0 ? "under a minute sampled" : "not sampled yet";
}

std::string holesText(const RoomHealth::NodeSummary& node) {
  std::string out = "no holes";
  // The 30 minute count decides, so older holes still show as "holes 0 in 10 min · 2 in 30".
  if (node.holes30 >= 1) {
    out = "holes " + std::to_string(node.holes10) + " in 10 min \u00b7 " + std::to_string(node.holes30) + " in 30";
    if (node.lastHoleMs) out += " \u00b7 last \u2248 " + std::to_string(*node.lastHoleMs) + " ms";
  }
  // Same condition as in congestionText, whose empty result would otherwise leave a dangling
  // separator.
  if (node.congestedMinutes > 0) out += " \u00b7 " + congestionText(node);
  if (node.linkDownMinutes > 0) {
    // Anything from above 0 to below 0.5 would round to "0 min", hence the separate wording.
    out += node.linkDownMinutes < 0.5
               ? std::string(" \u00b7 link down under a minute")
               : " \u00b7 link down " + std::to_string(static_cast<long long>(std::round(node.linkDownMinutes))) + " min";
  }
  return out;
}

std::optional<std::string> clockText(const RoomHealth::NodeSummary& node) {
  if (node.clockUs) {
    std::string out = "clock " + clockUncertaintyText(*node.clockUs);
    // With 85 now, a worst figure of 200 exceeds 170 and is added, while 160 is left out.
    if (node.worstClockUs && *node.worstClockUs > 2 * *node.clockUs)
      out += " \u00b7 widest " + clockUncertaintyText(*node.worstClockUs);
    return out;
  }
  if (node.worstClockUs) return "clock widest " + clockUncertaintyText(*node.worstClockUs);
  return std::nullopt;
}

std::string holesLine(const RoomHealth::NodeSummary& node) {
  const auto clock = clockText(node);
  return clock ? holesText(node) + " \u00b7 " + *clock : holesText(node);
}

std::string congestionText(const RoomHealth::NodeSummary& node) {
  if (!(node.congestedMinutes > 0)) return {};
  if (node.congestedMinutes < 0.5) return "link congested under a minute";
  return "link congested " + std::to_string(static_cast<long long>(std::round(node.congestedMinutes))) + " min";
}

bool holesStand(const RoomHealth::NodeSummary& node) {
  // Link-down time counts as well, so these are the three conditions under which holesText says
  // more than "no holes". Even 0.1 congested minutes are enough.
  return node.holes30 >= 1 || node.congestedMinutes > 0 || node.linkDownMinutes > 0;
}

std::string stripName(const RoomHealth::NodeSummary& node) { return kStripPrefix + minutesText(node); }

}  // namespace RoomHealthTexts
