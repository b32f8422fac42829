/*
 * Turns lifecycle-log text into a verdict on the previous run, and monitor events into user-facing
 * notices and activation replies. Log data flows one way: logLines() cuts raw bytes into lines,
 * reason() strips each stamp, launchedPid() recognises launch texts, and previousRun() walks the
 * result backwards. encode() and decodeActivationAnswer() are the two ends of one small two-line
 * format, and yieldedLines() words the decoded result. Nothing here keeps state between calls.
 */
#include "appservices/Household.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/Text.hpp"

namespace Household {

namespace {

constexpr std::string_view kLaunchPrefix = "launched pid ";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view toString(Cause cause) {
  return cause == Cause::sleep ? "sleep" : "audioRestart";
}

bool isBack(std::optional<DeviceStatus> status) {
  return status && isAwake(*status);
}

std::string reason(std::string_view logLine) {
  // At most four parts split at blanks, empty parts kept: the fourth is the rest of the line.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // Three pieces at most are cut off, so blanks inside the text survive. "2024-05-01 10:00:00
  // +0000 launched pid 42" gives three parts and leaves "launched pid 42" as the rest.
  while (parts.size() < 3) {
    std::size_t blank = logLine.find(' ', at);
    if (blank == std::string_view::npos) break;
    parts.push_back(logLine.substr(at, blank - at));
    at = blank + 1;
  }
  if (parts.size() == 3) {
    const std::string_view rest = logLine.substr(at);
    const std::string_view offset = parts[2];
    // Only the shape is tested: ten characters in the first part and a sign at the start of the
    // third. A line that fails it is returned whole, so a text without a stamp still works.
    if (parts[0].size() == 10 && !offset.empty() && (offset[0] == '+' || offset[0] == '-')) {
      return std::string(rest);
    }
  }
  return std::string(logLine);
}

std::optional<int64_t> launchedPid(std::string_view text) {
  if (!startsWith(text, kLaunchPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kLaunchPrefix.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  std::string_view digits = rest;
  // One sign is allowed, and everything after it must be a digit: "+42" gives 42, while "42 x" and
  // an empty rest give none.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // strtoll needs a terminated string, which a view does not promise, hence the copy. errno is
  // cleared first because strtoll sets it on overflow but never resets it.
  const std::string number(rest);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(number.c_str(), &end, 10);
  if (errno == ERANGE || end != number.c_str() + number.size()) return std::nullopt;
  return value;
}

PreviousRun previousRun(const std::vector<std::string>& logLines, int64_t ownPid) {
  // If this run's launch line is not in the log, every line counts as earlier. The search goes
  // from the end, so an older run that had the same process id is not mistaken for this one.
  std::size_t used = logLines.size();
  for (std::size_t i = logLines.size(); i-- > 0;) {
    if (launchedPid(reason(logLines[i])) == ownPid) {
      used = i;
      break;
    }
  }
  bool cleanEnd = false;
  // Going backwards, an end note is met before the launch it belongs to. With "launched pid 10",
  // "clean terminate", "launched pid 11" and ownPid 11, used is 2 and the answer is clean; without
  // the middle line it is unclean(10). An end note with no launch line before it gives unknown.
  for (std::size_t i = used; i-- > 0;) {
    const std::string text = reason(logLines[i]);
    if (startsWith(text, "clean terminate") || startsWith(text, "signal ")) {
      cleanEnd = true;
    } else if (auto pid = launchedPid(text)) {
      return cleanEnd ? PreviousRun::clean() : PreviousRun::unclean(*pid);
    }
  }
  return PreviousRun::unknown();
}

std::vector<std::string> logLines(std::string_view tail, bool cut) {
  // The partial line goes before the UTF-8 repair, and with it any character split by the cut. A
  // cut tail without a line feed is kept whole.
  if (cut) {
    const std::size_t feed = tail.find('\n');
    if (feed != std::string_view::npos) tail.remove_prefix(feed + 1);
  }
  const std::string text = Text::repairUTF8(tail);
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The last line needs no line feed: feed then becomes the text's size and the next at lies past
  // it, which ends the loop.
  while (at <= text.size()) {
    std::size_t feed = text.find('\n', at);
    if (feed == std::string::npos) feed = text.size();
    if (feed > at) lines.push_back(text.substr(at, feed - at));
    at = feed + 1;
  }
  return lines;
}

bool ownsOutput(const std::optional<std::string>& defaultUID,
                const std::vector<std::optional<std::string>>& ownedUIDs) {
  if (!defaultUID || defaultUID->empty()) return false;
  return std::any_of(ownedUIDs.begin(), ownedUIDs.end(),
                     [&](const std::optional<std::string>& uid) { return uid && *uid == *defaultUID; });
}

bool isTestMode(const std::map<std::string, std::string>& env) {
  return std::any_of(testModeKeys.begin(), testModeKeys.end(),
                     [&](std::string_view key) { return env.count(std::string(key)) > 0; });
}

std::string resumedNotice(Cause cause, const std::vector<std::string>& missing) {
  std::string text = cause == Cause::sleep
                         ? "Resumed after sleep."
                         : "The computer\u2019s audio system restarted \u2014 the array was restarted.";
  if (!missing.empty()) {
    text += " Not back yet: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    text += " \u2014 it rejoins when it returns.";
  }
  return text;
}

// The order decides which reason wins when several hold: with routed false and allAway true, the
// user reads that the speakers are away.
std::string whyNotStart(bool routed, bool tapPresent, bool busy, bool allAway) {
  if (!tapPresent) return "the system-audio tap is not available";
  if (allAway) return "every routed speaker is still away";
  if (!routed) return "none of its speakers is back";
  if (busy) return "a measurement is running";
  return "the array is not ready";
}

// The full stop is added after why, so the phrases of whyNotStart() carry none.
std::string resumeFailedNotice(Cause cause, const std::string& why) {
  const std::string head = cause == Cause::sleep
                               ? "Could not resume after sleep: "
                               : "The computer\u2019s audio system restarted and the array could not start again: ";
  return head + why + ". Press Start when it is ready.";
}

std::string recoveredNotice(const std::optional<std::string>& device) {
  std::string text = "Recovered from a crash: output restored";
  if (device) text += " to " + *device;
  return text + ". The array is stopped \u2014 press Start to play through it.";
}

std::string encode(const ActivationAnswer& answer) {
  return std::string(answer.onDisplay ? "window" : "offscreen") + "\n" + answer.link;
}

std::optional<ActivationAnswer> decodeActivationAnswer(std::string_view bytes) {
  const auto newline = bytes.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  // Only the first newline splits. A second one stays in the link and fails the printable test, as
  // blanks do; "window" plus a newline alone is valid and means an empty link.
  const std::string_view where = bytes.substr(0, newline), link = bytes.substr(newline + 1);
  if (where != "window" && where != "offscreen") return std::nullopt;
  // The link is printed on the user's terminal: printable ASCII only, so no control sequence.
  const bool printable =
      std::all_of(link.begin(), link.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!link.empty() && (!printable || !startsWith(link, "http://"))) return std::nullopt;
  return ActivationAnswer{where == "window", std::string(link)};
}

std::vector<std::string> yieldedLines(int64_t holder, bool told, const std::optional<ActivationAnswer>& answer) {
  // A holder of 0 or less leaves the process id out of the sentence.
  const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
  if (!told) return {"Quillary is already running" + who + "; it did not answer. This copy ends."};
  if (!answer) return {"Quillary is already running" + who + ": asked it to come forward. This copy ends."};
  std::vector<std::string> lines{
      "Quillary is already running" + who +
      (answer->onDisplay ? ": brought its window forward. This copy ends."
                         : " without a display (its window runs offscreen). This copy ends.")};
  if (!answer->link.empty()) lines.push_back("Phone remote: " + answer->link);
  return lines;
}

}  // namespace Household
