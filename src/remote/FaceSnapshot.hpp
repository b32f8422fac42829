#pragma once
// The TV face's data contract: FaceInput (what plays and how), FaceLedger (version counters of
// the face's three images) and FaceSnapshot, the one flat JSON object the face page reads from
// /face/state and /face/events. All values and pure functions: any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// A wall-clock date, as the position stamps of the store are.
using FaceTime = std::chrono::system_clock::time_point;

// What plays and how, as the face needs it; filled by the store from its now-playing state.
struct FaceInput {
  // The "never read" stamp of posAt: a date before any real reading.
  static constexpr FaceTime distantPast = FaceTime::min();

  bool live = false;      // the array is playing
  bool playing = false;   // the player runs (false when paused)
  bool timeline = true;   // the source has a usable position and duration
  bool shuffle = false;
  bool repeatOn = false;
  std::string title;
  std::string artist;
  std::string album;
  std::string source;     // the player or site that plays
  std::string format;     // channel-format code, such as "2.0" or "5.1"
  std::string line;       // one line of engineering detail under the format
  std::string sync;       // one line about the array's timing
  double pos = 0;         // seconds, at posAt
  FaceTime posAt = distantPast;
  double dur = 0;         // seconds; 0 when the player gives none
  std::vector<std::string> speakers;  // in display order
  std::optional<std::string> lyrics;  // timed lyrics, one "[mm:ss.xx]" line each
  bool lossless = false;

  bool operator==(const FaceInput&) const = default;

  // True only for a known-lossless source that plays live over at least one path, every path PCM.
  static bool losslessClaim(bool sourceKnownLossless, bool live, const std::vector<bool>& pcmPaths);
  // Whether an output's transport carries PCM: every network node, and the transports
  // "Built-in", "USB" and "Wired".
  static bool pcmPath(std::string_view conn, bool isNode);
};

// How often each face image changed; a version grows by one whenever its key changes
// (to or from absent included).
struct FaceLedger {
  int64_t artV = 0;
  int64_t cutV = 0;
  int64_t markV = 0;
  std::optional<std::string> artKey;
  std::optional<std::string> cutKey;
  std::optional<std::string> markKey;

  bool operator==(const FaceLedger&) const = default;

  // Takes the keys of the images ready now (art, cut, mark in that order); true when any changed.
  bool observe(const std::optional<std::string>& art, const std::optional<std::string>& cut,
               const std::optional<std::string>& mark);
};

namespace FaceSnapshot {

// The snapshot's format version, the "v" key.
constexpr int kVersion = 2;

// The 26-key snapshot of input and ledger at now.
nlohmann::json compose(const FaceInput& input, const FaceLedger& ledger, FaceTime now);
// The snapshot without "age" as sorted JSON: it changes exactly when what the face shows changes.
std::string changeKey(const nlohmann::json& snapshot);
// Seconds since posAt at now, rounded to the millisecond; 0 when never read, in the future or
// not finite.
double age(FaceTime posAt, FaceTime now);
// Compact JSON with keys sorted; "{}" when it cannot be written. A byte that is not UTF-8 in a
// text (a player's title, say) is written as U+FFFD instead of failing the whole snapshot.
std::string json(const nlohmann::json& snapshot);
// This launch's id: 8 lower-case hex digits, made once.
const std::string& session();

}  // namespace FaceSnapshot
