/*
 * Composes the hero card's title, format line and stage line. The stage line takes the most work:
 * chainParts filters the speakers, sorts them by what is known of their links, adds the depths
 * sent to nodes, and chainLine joins the result. Nothing is kept between calls.
 */
#include "uilogic/FormatHeroRules.hpp"

#include <algorithm>
#include <set>

#include "uilogic/ChainStripRules.hpp"
#include "uilogic/JoinedText.hpp"

namespace FormatHeroRules {

namespace {


bool isNode(const SpeakerDevice& speaker) { return speaker.id.starts_with("net:"); }

// The match is exact, so any other text, an empty one included, counts as not measured.
bool measuredConnection(const std::string& conn) { return conn == "Built-in" || conn == "USB" || conn == "Wired"; }

}  // namespace

std::string title(const std::string& nowTitle, bool live) {
  if (!nowTitle.empty()) return nowTitle;
  return live ? "System audio" : "Stopped";
}

std::string formatLine(std::string_view sourceMode, const std::string& transportSuffix) {
  std::string line = ChainStripRules::isDiscrete(sourceMode) ? "discrete PCM" : "stereo PCM";
  line += kSeparator;
  line += "48 kHz";
  line += transportSuffix;
  return line;
}

std::vector<std::string> chainParts(const std::vector<SpeakerDevice>& speakers,
                                    const std::map<std::string, NetNode::Tier>& sentTiers) {
  std::vector<std::string> parts{"Float32 engine"};
  // These pointers lead into the caller's vector and serve only within this call.
  std::vector<const SpeakerDevice*> routed;
  for (const auto& speaker : speakers)
    if (speaker.isRouted() && speaker.status != DeviceStatus::lost) routed.push_back(&speaker);

  if (routed.empty()) {
    // Nothing to say about links or depths, but the speakers' own processing still closes the line.
    parts.emplace_back("nothing routed");
  } else {
    std::vector<std::string> bluetooth, unmeasured;
    for (const SpeakerDevice* speaker : routed) {
      // Tested before the node check, so a Bluetooth connection is named as lossy whatever the
      // speaker's id.
      if (speaker->conn == "Bluetooth") {
        bluetooth.push_back(speaker->name);
      } else if (!isNode(*speaker) && !measuredConnection(speaker->conn)) {
        unmeasured.push_back(speaker->name);
      }
    }
    if (!bluetooth.empty()) parts.push_back("lossy Bluetooth link: " + joined(bluetooth, ", "));
    if (!unmeasured.empty()) parts.push_back("codec not measured: " + joined(unmeasured, ", "));
    // One speaker in either list is enough to withhold this claim.
    if (bluetooth.empty() && unmeasured.empty()) parts.emplace_back("no lossy codec");

    // The set merges equal depths: three nodes at 24 bits leave one entry, while a mix of both
    // leaves two.
    std::set<int> depths;
    for (const SpeakerDevice* speaker : routed) {
      if (!isNode(*speaker)) continue;
      auto it = sentTiers.find(speaker->id);
      // A node without a sent tier adds no depth; if no node has one, the line says nothing about
      // depth.
      if (it != sentTiers.end()) depths.insert(it->second.wide ? 24 : 16);
    }
    if (depths.size() == 1) {
      parts.push_back("node " + std::to_string(*depths.begin()) + "-bit PCM");
    } else if (depths.size() == 2) {
      parts.emplace_back("nodes 24-bit and 16-bit PCM");
    }
  }
  parts.emplace_back("speaker DSP downstream");
  return parts;
}

std::string chainLine(const std::vector<SpeakerDevice>& speakers, const std::map<std::string, NetNode::Tier>& sentTiers) {
  return joined(chainParts(speakers, sentTiers), kSeparator);
}

}  // namespace FormatHeroRules
