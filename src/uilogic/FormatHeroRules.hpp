#pragma once
// The format hero card's texts without a toolkit: the title, the format line and the stage
// line that walks the path from the engine to the speakers with its word on quality. The
// layout code is the format chip's (ChainStripRules::formatCode). Any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/SpeakerDevice.hpp"
#include "nodes/link/Tier.hpp"

namespace FormatHeroRules {

inline constexpr std::string_view kSeparator = " \u00b7 ";

// nowTitle when known, else "System audio" while live, else "Stopped".
std::string title(const std::string& nowTitle, bool live);
// "discrete PCM" or "stereo PCM", " · 48 kHz", then the transport suffix as it is.
std::string formatLine(std::string_view sourceMode, const std::string& transportSuffix);
// The stage parts in order (see chainLine).
std::vector<std::string> chainParts(const std::vector<SpeakerDevice>& speakers,
                                    const std::map<std::string, NetNode::Tier>& sentTiers);
// The stage line: "Float32 engine", the routed speakers' word on lossy links and unmeasured
// codecs (or "nothing routed"), the bit depth sent to the nodes, "speaker DSP downstream";
// joined by " · ". sentTiers is a copy of every node's sent tier, withheld streams included.
std::string chainLine(const std::vector<SpeakerDevice>& speakers, const std::map<std::string, NetNode::Tier>& sentTiers);

}  // namespace FormatHeroRules
