#pragma once
// Lifecycle: the rules by which the array tells a resting member from a lost one, decides what
// happens when a device wants to join, debounces a node's lip-sync lock, and the one-sentence
// notices the user reads about each. Pure functions and small values; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceStatus.hpp"

namespace Lifecycle {

using Time = std::chrono::system_clock::time_point;

// ---- presence ----

// How a member answers its status probes.
struct Presence {
  enum class Kind { asleep, gone, answering, rehoming, never };
  Kind kind = Kind::never;
  std::int64_t silentS = 0;  // whole seconds of silence, for asleep and gone

  static Presence asleep(std::int64_t s) { return {Kind::asleep, s}; }
  static Presence gone(std::int64_t s) { return {Kind::gone, s}; }
  static Presence answering() { return {Kind::answering, 0}; }
  static Presence rehoming() { return {Kind::rehoming, 0}; }
  static Presence never() { return {Kind::never, 0}; }

  bool operator==(const Presence&) const = default;
  // "answering", "rehoming", "never", "asleep(silentS: 59)", "gone(silentS: 60)".
  std::string text() const;
};

// Silence below this is asleep, from it on gone.
constexpr double kGoneAfterSeconds = 60.0;
// Missed probes before an unanswered member counts as silent rather than re-homing.
constexpr int kMissesBeforeSilent = 3;

// seen: the last probe was answered; silentFor: seconds since the last answer (none when the
// member never answered); misses: probes missed in a row.
Presence presence(bool seen, std::optional<double> silentFor, int misses);

// ---- lock hysteresis ----

// The debounced lip-sync lock of a node, fed by its status replies: a flip needs the opposite
// value held for at least 5 s and confirmed by a further, different reply.
struct LockHysteresis {
  struct Verdict {
    bool changed = false;
    std::int64_t forS = 0;  // whole seconds the new value was pending
    bool operator==(const Verdict&) const = default;
    // "Verdict(changed: true, forS: 5)".
    std::string text() const;
  };

  static constexpr double kHoldSeconds = 5.0;

  std::optional<bool> stable;
  std::optional<bool> pendingValue;
  std::optional<Time> pendingSince;
  std::optional<std::int64_t> pendingSeq;

  bool operator==(const LockHysteresis&) const = default;

  Verdict update(bool locked, std::int64_t replySeq, Time at);
};

// ---- joining and parking ----

enum class JoinAction { none, restartNow, queue, park };
// The case name ("none", "restartNow", "queue", "park").
std::string_view toString(JoinAction action);

// What the array does when a device wants to join: nothing when not live or already a member;
// restart now when video mode is off; else queue a video-safe device and park any other.
JoinAction joinAction(bool live, bool videoMode, bool videoSafe, bool member);

// Whether video mode may park a device: only a routed device that is not a zone, not
// video-safe, and awake (connected or ready).
bool parkable(bool videoSafe, bool routed, DeviceStatus status, bool isZone);

// ---- notices ----

std::string queuedNotice(std::string_view name, std::string_view badge);
std::string restartNotice(const std::vector<std::string>& names, const std::vector<std::string>& badges);
// A node that went quiet, and one that answers again; one outside the array is not said to play.
std::string sleepNotice(std::string_view name, std::int64_t silentS, bool inArray = true);
std::string wakeNotice(std::string_view name, std::int64_t silentS, bool inArray = true);
std::string dropNotice(std::string_view name, bool live, bool others, std::optional<std::int64_t> silentS);
std::string releaseNotice(std::string_view name, std::int64_t seatS, bool others);
std::string rejoinNotice(std::string_view name, std::string_view transport, std::string_view ip,
                         std::optional<std::int64_t> silentS, bool upgrade);
std::string followFailedNotice(std::string_view name, std::string_view streamAt, std::string_view movedTo);
// mode 2 is deadline playout (names the servo error); any other mode is fill-steered.
std::string lockLostNotice(std::string_view name, std::uint64_t derrUs, std::int64_t forS, int mode);
std::string lockBackNotice(std::string_view name, std::uint64_t derrUs, std::int64_t forS);
std::string zoneQueuedNotice(std::string_view name, std::int64_t lagMs);
std::string deliveryHoleNotice(std::string_view name, std::int64_t holeMs, std::int64_t underruns,
                               std::int64_t count, std::optional<std::string_view> transport);
// A hole the node itself caused: it reported that it did not run for stoppedMs (its process
// stopped, its computer slept or stalled) since the last hole was told.
std::string nodeStoppedNotice(std::string_view name, std::int64_t stoppedMs, std::int64_t underruns,
                              std::int64_t count);
// The notice of a delivery hole: nodeStoppedNotice when the node reported a stop since the last
// hole was told (stoppedMs), else deliveryHoleNotice.
std::string holeNotice(std::string_view name, std::int64_t holeMs, std::int64_t underruns, std::int64_t count,
                       std::optional<std::string_view> transport, std::optional<std::int64_t> stoppedMs);

}  // namespace Lifecycle
