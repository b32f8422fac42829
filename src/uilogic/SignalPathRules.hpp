#pragma once
// The Engineer panel's signal-path rail and chain-facts line without a toolkit: the source
// card's title, when the extraction card expands and takes taps, its bar widths and percentage,
// the lane letters of the lanes card, the room card's rate line, and the chain-facts line with
// its per-speaker tooltip. Works on values copied once per redraw. Any thread but real-time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Role.hpp"
#include "nodes/link/Tier.hpp"

namespace SignalPathRules {

// The bars' full widths and minimums, and the level scale (a level of 1/2.2 fills a bar).
inline constexpr double kCollapsedBarWidth = 26;
inline constexpr double kCollapsedBarMin = 4;
inline constexpr double kExpandedBarMin = 3;
inline constexpr double kLevelScale = 2.2;
inline constexpr std::string_view kDirect = "direct";

// A source mode beginning "discrete" is a discrete multichannel bed.
bool isDiscrete(std::string_view sourceMode);
// Card 1's title: the source mode without any "discrete " for a discrete source, else "2.0".
std::string sourceTitle(std::string_view sourceMode);
// Card 2 shows its lanes only when opened, live and not discrete; a tap flips it only while
// live and not discrete.
constexpr bool extractTappable(bool live, bool discrete) { return live && !discrete; }
constexpr bool extractExpanded(bool extractOpen, bool live, bool discrete) {
  return extractOpen && extractTappable(live, discrete);
}
// A collapsed bar: max(26 × s, 4) while s = 2.2 × level is below 1, else 26.
double collapsedBarWidth(double level);
// An expanded bar in a track W wide: max(3, W × s) while s is below 1, else W.
double expandedBarWidth(double level, double trackWidth);
// "%3.0f%%" of level × 100 (the percentage is not scaled).
std::string percentText(double level);
// Card 4's second line: k + " kHz · " + the engine's latency.
std::string rateLine(int kHz, std::string_view latency);
// The covered roles' codes in role order, one space apart; empty for none.
std::string laneLetters(RoleSet coverage);

// One routed speaker as the chain-facts line reads it. A node's tier is the one its sender
// sends, else the planned one, else none.
struct ChainLink {
  std::string id;
  std::string name;
  std::string conn;
  std::optional<NetNode::Tier> tier;
};
struct ChainFacts {
  std::string line;
  std::string help;
};
// The formats on every link: the engine part, the classes of the routed speakers in order,
// "no lossy codec" when no lossy or unknown link plays, "speaker DSP downstream"; the help
// names each speaker's link.
ChainFacts chainFacts(int kHz, const std::vector<ChainLink>& routed);

}  // namespace SignalPathRules
