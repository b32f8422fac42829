/*
 * Works out the signal-path rail's texts and bar widths and the chain-facts line. The small
 * functions are plain sums and string edits on their arguments. chainFacts goes over the routed
 * links once, counting them by class and collecting one help sentence per link, then builds the
 * short line from the counts, so the line groups speakers while the help names them one by one.
 */
#include "uilogic/SignalPathRules.hpp"

#include <algorithm>
#include <set>

#include "platform/ReportText.hpp"
#include "uilogic/JoinedText.hpp"

namespace SignalPathRules {

namespace {

// The trailing space matters: isDiscrete tests the bare word, so a mode of just "discrete" counts
// as discrete and keeps its text as the title.
constexpr std::string_view kDiscretePrefix = "discrete ";

}  // namespace

bool isDiscrete(std::string_view sourceMode) { return sourceMode.starts_with("discrete"); }

std::string sourceTitle(std::string_view sourceMode) {
  if (!isDiscrete(sourceMode)) return "2.0";
  std::string title(sourceMode);
  // The search resumes at the erased position, so back-to-back prefixes go too; "discrete 5.1"
  // gives "5.1".
  for (std::size_t at = title.find(kDiscretePrefix); at != std::string::npos; at = title.find(kDiscretePrefix, at)) {
    title.erase(at, kDiscretePrefix.size());
  }
  return title;
}

double collapsedBarWidth(double level) {
  const double s = kLevelScale * level;
  // Level 0.25 gives s = 0.55 and a width of 14.3; level 0 still draws 4.
  return s < 1 ? std::max(kCollapsedBarWidth * s, kCollapsedBarMin) : kCollapsedBarWidth;
}

double expandedBarWidth(double level, double trackWidth) {
  const double s = kLevelScale * level;
  return s < 1 ? std::max(kExpandedBarMin, trackWidth * s) : trackWidth;
}

// Padded to three digits, so 0.05 reads as 5% after two spaces.
std::string percentText(double level) { return ReportText::format("%3.0f%%", level * 100); }

std::string rateLine(int kHz, std::string_view latency) {
  return std::to_string(kHz) + " kHz \u00b7 " + std::string(latency);
}

std::string laneLetters(RoleSet coverage) { return coverage.codes(" "); }

ChainFacts chainFacts(int kHz, const std::vector<ChainLink>& routed) {
  std::vector<std::string> parts{std::to_string(kHz) + " kHz Float32 engine"};
  if (routed.empty()) {
    parts.emplace_back("no speakers routed");
    return {joined(parts, " \u00b7 "), "Nothing is routed, so no link carries audio yet."};
  }
  int nodes = 0, wired = 0, bluetooth = 0, airplay = 0, unreported = 0;
  std::set<int> depths;
  std::vector<std::string> sentences;
  for (const ChainLink& link : routed) {
    // The id is tested before conn, so a node is counted as a node whatever its conn says.
    if (link.id.starts_with("net:")) {
      ++nodes;
      if (link.tier) {
        // The set drops repeats and sorts: two 24-bit nodes and a 16-bit one read "nodes 16/24-bit
        // PCM".
        depths.insert(link.tier->wide ? 24 : 16);
        sentences.push_back(link.name + ": " + link.tier->label());
      } else {
        sentences.push_back(link.name + ": PCM, depth not negotiated yet");
      }
    } else if (link.conn == "Bluetooth") {
      ++bluetooth;
      sentences.push_back(link.name + ": Bluetooth (SBC/AAC, lossy)");
    } else if (link.conn.starts_with("AirPlay")) {
      ++airplay;
      sentences.push_back(link.name + ": AirPlay (codec not reported)");
    } else if (link.conn == "Built-in" || link.conn == "USB" || link.conn == "Wired") {
      ++wired;
      sentences.push_back(link.name + ": " + link.conn + " PCM");
    } else {
      ++unreported;
      sentences.push_back(link.name + ": " + link.conn + " (format not reported)");
    }
  }
  if (nodes > 0) {
    const std::string word = nodes == 1 ? "node" : "nodes";
    if (depths.empty()) {
      parts.push_back(word + " PCM");
    } else {
      std::vector<std::string> bits;
      for (int d : depths) bits.push_back(std::to_string(d));
      parts.push_back(word + " " + joined(bits, "/") + "-bit PCM");
    }
  }
  if (wired > 0) parts.emplace_back("wired PCM");
  if (bluetooth == 1) parts.emplace_back("Bluetooth link lossy (SBC/AAC)");
  if (bluetooth > 1) parts.push_back(std::to_string(bluetooth) + " Bluetooth links lossy (SBC/AAC)");
  if (airplay > 0) parts.emplace_back("AirPlay codec not reported");
  if (unreported == 1) parts.emplace_back("1 link format not reported");
  if (unreported > 1) parts.push_back(std::to_string(unreported) + " link formats not reported");
  // A node without a tier does not block this; one Bluetooth, AirPlay or unrecognised link does.
  if (bluetooth == 0 && airplay == 0 && unreported == 0) parts.emplace_back("no lossy codec");
  parts.emplace_back("speaker DSP downstream");
  std::string help = "System audio is mixed to " + std::to_string(kHz) +
                     " kHz Float32 by the system (the definition of system capture) and the engine processes in "
                     "Float32. Per routed speaker:\n" +
                     joined(sentences, "\n") + "\nEvery speaker applies its own DSP after us \u2014 true of every array.";
  return {joined(parts, " \u00b7 "), help};
}

}  // namespace SignalPathRules
