#pragma once
// RestartWait: the array's own restart after the audio system came back (or the computer woke),
// while the household monitor waits for its speakers, and the sentences every face shows of it:
// the live pill, the Start help of the window and the phone. Pure; any thread.
#include <string>
#include <vector>

struct RestartWait {
  // Whole seconds until the monitor stops waiting and hands the sound back to the user's device.
  int secondsLeft = 0;
  // The routed speakers not back yet, by name, sorted.
  std::vector<std::string> awaiting;
  bool operator==(const RestartWait&) const = default;
};

namespace RestartWaitText {

// "Left", "Left and Right", "Left, Centre and Right".
inline std::string names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The pill: "Restarting · waiting for Left and Right · 18 s", or "Restarting · 18 s" once every
// speaker is back.
inline std::string pill(const RestartWait& wait) {
  std::string text = "Restarting \u00B7 ";
  if (!wait.awaiting.empty()) text += "waiting for " + names(wait.awaiting) + " \u00B7 ";
  return text + std::to_string(wait.secondsLeft) + " s";
}

// The Start help: what the array waits for before it starts again by itself.
inline std::string help(const RestartWait& wait) {
  const std::string left = " (" + std::to_string(wait.secondsLeft) + " s left)";
  if (wait.awaiting.empty()) return "The array starts again by itself in a moment" + left;
  return "The array starts again by itself once " + names(wait.awaiting) +
         (wait.awaiting.size() == 1 ? " is" : " are") + " back" + left;
}

// After the monitor gave up: the pill's tail and the phone's line under Start.
inline std::string returnedPill(const std::string& device) { return "Idle \u00B7 the sound is back on " + device; }
inline std::string returnedLine(const std::string& device) {
  return "The array did not start again after the audio system restarted; the sound plays on " + device + ".";
}

}  // namespace RestartWaitText
