/*
 * Translates between numeric channel labels and position names through one small table, and builds
 * on that the property list that describes a tap node. Labels go to text through joinPositions,
 * which asks positionOf for each; text comes back through splitPositions and then labelOf. The
 * functions keep no state, so they can be called in any order.
 */
#include "platform/audio/TapNodeProperties.hpp"

namespace {

// Channel labels of the layouts the engine writes, and the position names the daemon knows.
struct LabelPosition {
  uint32_t label;
  const char* position;
};
// Both lookups take the first match, so order matters where a name appears twice: 52 and 16 both
// give TRL, but TRL gives back 52.
constexpr LabelPosition kPositions[] = {
    {0, "UNK"},    {1, "FL"},    {2, "FR"},    {3, "FC"},   {4, "LFE"},   {5, "SL"},   {6, "SR"},
    {33, "RL"},    {34, "RR"},   {35, "FLW"},  {36, "FRW"}, {13, "TFL"},  {15, "TFR"}, {49, "TSL"},
    {51, "TSR"},   {52, "TRL"},  {54, "TRR"},  {16, "TRL"}, {18, "TRR"},
};

}  // namespace

namespace TapNodeProperties {

std::string positionOf(uint32_t label) {
  for (const auto& p : kPositions) {
    if (p.label == label) return p.position;
  }
  return "AUX" + std::to_string(label);
}

uint32_t labelOf(const std::string& position) {
  for (const auto& p : kPositions) {
    if (position == p.position) return p.label;
  }
  // Reverses the fallback of positionOf, so AUX7 gives 7. A bare AUX makes stoul throw, which ends
  // in the same 0 as an unknown name or UNK.
  if (position.rfind("AUX", 0) == 0) {
    try {
      return uint32_t(std::stoul(position.substr(3)));
    } catch (...) {
    }
  }
  return 0;
}

std::vector<std::string> splitPositions(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t') {
      // A run of separators adds no empty entry: "[ FL, FR ]" gives FL and FR.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string joinPositions(const std::vector<uint32_t>& labels) {
  std::string out;
  for (uint32_t l : labels) out += (out.empty() ? "" : ",") + positionOf(l);
  return out;
}

std::vector<uint32_t> defaultLabels(uint32_t channels) {
  std::vector<uint32_t> labels;
  for (uint32_t c = 1; c <= channels; ++c) labels.push_back(c);
  return labels;
}

std::string description(const std::string& name) { return name + " tap (array input)"; }

// The channel count and the positions come from separate arguments, so labels must hold one entry
// per channel.
std::vector<Property> make(const std::string& uid, const std::string& name, uint32_t channels,
                           const std::vector<uint32_t>& labels, bool linger) {
  return {{"factory.name", "support.null-audio-sink"},
          {"node.name", uid},
          {"node.description", description(name)},
          {"node.nick", description(name)},
          {kNameKey, name},
          {"media.class", "Audio/Sink"},
          {"audio.channels", std::to_string(channels)},
          {"audio.position", joinPositions(labels)},
          // The monitor carries the sink's channel volumes and mute: what reaches our input is
          // what the user hears at the volume they set (the engine makes the level up again).
          {"monitor.channel-volumes", "true"},
          {"quillary.tap", "true"},
          {"object.linger", linger ? "true" : "false"}};
}

std::vector<Property> installed() {
  // The default labels mix names and fallbacks: 6 is SR, 7 becomes AUX7, 13 is TFL.
  return make("QuillaryTap_UID", "Quillary", 16, defaultLabels(16), false);
}

}  // namespace TapNodeProperties
