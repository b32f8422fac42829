#pragma once
// MediaPlayers: the media players of the user's session (MPRIS players on the D-Bus session
// bus) as values: which players there are, what each one plays, and its transport calls.
// One interface, so the now-playing reader runs over the real bus (MprisPlayers) or over a fake
// in tests.
//
// Every call has a time-out (kReadTimeout for reads, kCommandTimeout for commands). Failures come
// back as values carrying the bus's error name; no exception leaves the layer. A player that is
// simply not there (its name has no owner) is `absent`, which is not an error.
//
// Implementations may be called from any thread; calls from two threads may run at once.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How a call to a player ended.
enum class PlayerOutcome { ok, absent, failed };

template <typename T>
struct PlayerReply {
  PlayerOutcome outcome = PlayerOutcome::absent;
  T value{};
  std::string error;  // the bus's error name when failed, else empty

  static PlayerReply ok(T v) { return {PlayerOutcome::ok, std::move(v), {}}; }
  static PlayerReply absent() { return {PlayerOutcome::absent, T{}, {}}; }
  static PlayerReply failed(std::string name) { return {PlayerOutcome::failed, T{}, std::move(name)}; }
  bool isOk() const { return outcome == PlayerOutcome::ok; }
  bool isFailed() const { return outcome == PlayerOutcome::failed; }
};

struct PlayerDone {};

// One player on the bus, as the listing sees it.
struct PlayerInfo {
  std::string busName;       // "org.mpris.MediaPlayer2.vlc"
  int processId = 0;         // the name owner's process id, 0 when unknown
  std::string identity;      // "Identity", e.g. "VLC media player"
  std::string desktopEntry;  // "DesktopEntry" without ".desktop", e.g. "vlc"
  std::string playbackStatus;  // "Playing", "Paused", "Stopped", or empty when unread
};

// What a player plays: its "org.mpris.MediaPlayer2.Player" properties.
struct PlayerState {
  std::string playbackStatus;  // "PlaybackStatus"
  std::string title;           // xesam:title
  std::string artist;          // xesam:artist, the list joined with ", "
  std::string album;           // xesam:album
  int64_t lengthMicros = 0;    // mpris:length
  std::string artUrl;          // mpris:artUrl
  std::string url;             // xesam:url
  int64_t positionMicros = 0;  // "Position"
  bool shuffle = false;        // "Shuffle"
  std::string loopStatus;      // "LoopStatus": "None", "Track" or "Playlist"; empty when absent
};

// The transport calls the reader sends.
enum class PlayerMethod { playPause, next, previous };
// The method's name on the bus: "PlayPause", "Next", "Previous".
std::string_view toString(PlayerMethod method);

class MediaPlayers {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{1000};
  static constexpr std::chrono::milliseconds kCommandTimeout{2000};
  // The common prefix of every player's bus name.
  static constexpr std::string_view kBusPrefix = "org.mpris.MediaPlayer2.";

  virtual ~MediaPlayers() = default;

  // The players now on the bus, in the bus's listing order. Empty without a bus. A player whose
  // own properties cannot be read is still listed (with empty identity and status).
  virtual std::vector<PlayerInfo> players() = 0;
  // One reading of a player's state (read time-out).
  virtual PlayerReply<PlayerState> read(const std::string& busName) = 0;
  // A transport call (command time-out).
  virtual PlayerReply<PlayerDone> call(const std::string& busName, PlayerMethod method) = 0;
  // "Shuffle" and "LoopStatus", read and written for a command (command time-out).
  virtual PlayerReply<bool> shuffle(const std::string& busName) = 0;
  virtual PlayerReply<PlayerDone> setShuffle(const std::string& busName, bool on) = 0;
  virtual PlayerReply<std::string> loopStatus(const std::string& busName) = 0;
  virtual PlayerReply<PlayerDone> setLoopStatus(const std::string& busName, const std::string& status) = 0;
};

// A player's number given as text: spaces and tabs trimmed, every "," read as ".", the whole
// text read as a decimal floating-point number; anything else is 0.
double parsePlayerNumber(std::string_view text);
