/*
 * Supplies the chrome bar's readouts, its start button's look and the reasons shown when a start
 * is blocked or has failed, plus two helpers for showing log paths. The start functions read one
 * StartInputs: startFailureHelp builds on startFailureFix, and startTooltip builds on both
 * startButtonFace and startFailureHelp, so a change to either shows up in the tooltip.
 */
#include "uilogic/ChromeBarRules.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"
#include "store/rules/StartBlock.hpp"

namespace ChromeBarRules {

std::string masterLevelText(double value) {
  // Written as a negation so that NaN also lands here; zero and negative values never reach the
  // logarithm. A value of 0.5 gives about -6.0 dB.
  if (!(value > 0.0005)) return "\u2212\u221E dB";
  return Text::format("%.1f dB", 20.0 * std::log10(value));
}

std::string percentText(double fraction) {
  // lround has no meaningful result for NaN or infinity.
  if (!std::isfinite(fraction)) return "0%";
  return std::to_string(std::lround(fraction * 100.0)) + "%";
}

std::string startFailureFix(std::string_view message) {
  // The message is lowercased, so the phrases searched for must be lowercase too.
  const std::string lower = Text::lowercased(message);
  auto has = [&lower](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  // A message that names its own fix: a settings path, "press Start again", roles or a speaker.
  if (has("settings \u2192") || has("press start again") || has("assign channel roles") ||
      has("needs at least one")) {
    return {};
  }
  if (has("device not found")) return "Reconnect that speaker or take it out of the array, then press Start again.";
  return "Press Start again; if it fails twice, check that every speaker in the array is switched on and connected.";
}

std::optional<std::string> startFailureHelp(const StartInputs& in) {
  if (in.live || in.starting) return std::nullopt;
  // A failure that carries a kind gets no help text here.
  if (!in.lastFailure || in.lastFailure->kind) return std::nullopt;
  constexpr std::string_view suffix = "start failed";
  const std::string& status = in.statusLabel;
  // The size test comes first because the subtraction would wrap round on a shorter status.
  if (status.size() < suffix.size() || status.compare(status.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string message = Text::trimWhitespaceAndNewlines(in.lastFailure->message);
  const std::string fix = startFailureFix(message);
  std::string help = "Start failed: " + message;
  // "Device not found." becomes "Start failed: Device not found. Reconnect that speaker…"; a
  // message that names its own fix stands alone.
  if (!fix.empty()) help += " " + fix;
  return help;
}

std::string pillHelp(const std::string& failureHelp) { return failureHelp + " Click to open Activity."; }

StartButtonFace startButtonFace(const StartInputs& in) {
  StartButtonFace face;
  // Starting outranks live for the label, while the colours follow live alone.
  face.label = in.starting ? "Starting\u2026" : in.live ? "Stop" : "Start";
  face.text = in.live ? &D::alert : &D::ground;
  face.fill = in.live ? &D::raised : &D::ink;
  // A live array keeps the button enabled even when canStart is false, so it can still be stopped.
  face.enabled = in.canStart || in.live;
  face.opacity = face.enabled ? 1.0 : kDisabledOpacity;
  return face;
}

std::string startTooltip(const StartInputs& in) {
  using Mic = PermissionProbe::MicAuthorization;
  if (in.live) return "Stop routing";
  if (!in.tapPresent) return std::string(StartBlock::kNoTap);
  if (in.microphone == Mic::restricted || in.microphone == Mic::denied) {
    return "Microphone access is off, so the array can't hear your computer \u2014 allow it in Setup";
  }
  if (in.task) return std::string(StartBlock::kTaskRuns);
  // Live has already returned, so this tests canStart alone. The specific causes come before it so
  // that they win over the general reason.
  if (!startButtonFace(in).enabled) {
    return in.blockedReason.empty() ? std::string(StartBlock::kNothingRouted) : in.blockedReason;
  }
  if (auto help = startFailureHelp(in)) return "Start routing to the array. Last try \u2014 " + *help;
  return "Start routing to the array";
}

const ColourToken& stateDotColour(bool live, bool starting) {
  if (live) return D::live;
  return starting ? D::ink : D::ink3;
}

// Silence gives 3 and the bar tops out at 13 from a level of about 0.45; 0.25 gives 8.5.
double meterBarHeight(double level) { return std::min(level * 2.2, 1.0) * 10.0 + 3.0; }

std::array<double, 3> meterBarHeights(bool live, double voice, double left, double right) {
  if (!live) voice = left = right = 0;
  // The voice bar goes in the middle, unlike the order of the parameters.
  return {meterBarHeight(left), meterBarHeight(voice), meterBarHeight(right)};
}

std::string taskChipStage(TaskKind kind, std::string_view stage) {
  return stage.empty() ? std::string(displayName(kind)) : std::string(stage);
}

std::string cancelAccessibleName(TaskKind kind) { return "Cancel " + std::string(displayName(kind)); }

}  // namespace ChromeBarRules

namespace ActivityRules {

std::string homeRelative(const std::string& path, const std::string& home) {
  // With "/" as home, every absolute path would count as being inside it.
  if (home.empty() || home == "/") return path;
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path == base) return "~";
  // The slash test keeps "/home/abc" from matching the home "/home/ab". With home "/home/ab/",
  // "/home/ab/logs" becomes "~/logs".
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
    return "~" + path.substr(base.size());
  }
  return path;
}

std::string copyDayLogHelp(const std::string& eventsLogPath) {
  return "Copy every event the app logged today (" + eventsLogPath + ", one JSON line per event)";
}

}  // namespace ActivityRules
