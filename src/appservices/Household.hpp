#pragma once
// Household: the household monitor's pure helpers: how the previous run ended (read from the
// lifecycle log), the monitor's notice texts, and whether an environment marks a test process.
// Pure functions; any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceStatus.hpp"
#include "model/LaunchModeKeys.hpp"

namespace Household {

// Why a resume is pending.
enum class Cause { sleep, audioRestart };
std::string_view toString(Cause cause);

// How the previous run of the program ended.
struct PreviousRun {
  enum class Kind { unknown, clean, unclean };
  Kind kind = Kind::unknown;
  int64_t pid = 0;  // the unclean run's process id

  static PreviousRun unknown() { return {}; }
  static PreviousRun clean() { return {Kind::clean, 0}; }
  static PreviousRun unclean(int64_t pid) { return {Kind::unclean, pid}; }
  bool operator==(const PreviousRun&) const = default;
};

// The launch-mode variables that mark a test process; only their presence counts.
inline constexpr auto& testModeKeys = LaunchModeKeys::testModeKeys;

// True for connected and ready; false for asleep, lost and none.
bool isBack(std::optional<DeviceStatus> status);
// The text of a lifecycle-log line: after "date time offset " when the line has that shape,
// else the whole line.
std::string reason(std::string_view logLine);
// The process id of a launch text ("launched pid " + id); none for any other text.
std::optional<int64_t> launchedPid(std::string_view text);
// The previous run, judged from the lines before this run's own launch line.
PreviousRun previousRun(const std::vector<std::string>& logLines, int64_t ownPid);
// The lines of a lifecycle-log tail: bytes read from the file's end (cut = the file is longer
// than what was read, so the first line is partial), invalid UTF-8 repaired, empty lines dropped.
std::vector<std::string> logLines(std::string_view tail, bool cut);
// True when defaultUID is set, not empty and equal to one of the present owned uids.
bool ownsOutput(const std::optional<std::string>& defaultUID,
                const std::vector<std::optional<std::string>>& ownedUIDs);
// True when any name of testModeKeys is a key of env.
bool isTestMode(const std::map<std::string, std::string>& env);

// Notice texts.
inline constexpr char kSleepPauseNotice[] = "Paused for sleep \u2014 the array starts again when the computer wakes.";
std::string resumedNotice(Cause cause, const std::vector<std::string>& missing);
// allAway: every routed speaker the resume waited for is still away.
std::string whyNotStart(bool routed, bool tapPresent, bool busy, bool allAway = false);
std::string resumeFailedNotice(Cause cause, const std::string& why);
std::string recoveredNotice(const std::optional<std::string>& device);
// What the running copy answers a later one that asked it to come forward: whether its window is
// on a display (else it runs offscreen and nothing came forward) and its phone remote's link
// (empty when the remote does not listen). Encoded as two lines: "window" or "offscreen", then
// the link.
struct ActivationAnswer {
  bool onDisplay = false;
  std::string link;
  bool operator==(const ActivationAnswer&) const = default;
};
std::string encode(const ActivationAnswer& answer);
// None for anything but the two lines, or a link that is not a printable "http://" address.
std::optional<ActivationAnswer> decodeActivationAnswer(std::string_view bytes);
// The terminal lines of a copy that found another one running (holder 0: its id was unreadable;
// told: the running copy took the request to come forward; answer: what it said back, none from
// a copy that answers nothing): the first says what happened, a second gives the running copy's
// phone remote link when it has one.
std::vector<std::string> yieldedLines(int64_t holder, bool told, const std::optional<ActivationAnswer>& answer);

}  // namespace Household
