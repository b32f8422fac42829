#pragma once
// The array status strip's texts and verdict without a toolkit: the ENGINE, OUTPUT and ROOM EQ
// stats, the note line and the health chip's word and colour. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/SpeakerDevice.hpp"
#include "uilogic/ColourTokens.hpp"

namespace ArrayStripRules {

inline constexpr std::string_view kArray = "Array";
inline constexpr std::string_view kEngineLabel = "ENGINE";
inline constexpr std::string_view kOutputLabel = "OUTPUT";
inline constexpr std::string_view kRoomEQLabel = "ROOM EQ";
inline constexpr std::string_view kRoomEQ = "Room EQ";
inline constexpr std::string_view kRoomEQHelp = "Toggle Room EQ";
inline constexpr std::string_view kNoteBusy = "Stop the array to run setup tasks.";
inline constexpr std::string_view kNoteIdle = "Tasks briefly pause playback.";
// A stat's value is drawn in D.ink above this emphasis, else D.ink3.
inline constexpr double kEmphasisThreshold = 0.6;

// "starting", "stopped", or "running · " + the engine's latency text as it is.
std::string engineValue(bool starting, bool live, const std::string& engineLatency);
// "Output · " + the live routed channel count + " ch".
std::string outputValue(int liveRoutedCount);

struct Stat {
  std::string value;
  double emphasis = 0;
  bool bright() const { return emphasis > kEmphasisThreshold; }
};
// "tone shaping on" (0.9) or "bypassed" (0.45).
Stat roomEQValue(bool eqOn);

// The note: emphasised "Stop the array to run setup tasks." while live or starting.
struct Note {
  std::string text;
  bool emphasised = false;
};
Note note(bool live, bool starting);

// The health chip: a word and, except while standing by, a colour.
struct Health {
  std::string word;
  const ColourToken* colour = nullptr;
  bool operator==(const Health&) const = default;
};
Health arrayHealth(bool live, const std::vector<SpeakerDevice>& speakers, bool coverageWarning, bool syncTracking,
                   const std::string& syncStatus);

}  // namespace ArrayStripRules
