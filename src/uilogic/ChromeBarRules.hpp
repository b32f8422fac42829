#pragma once
// The chrome bar's rules that stand without a toolkit: the master level text (the guest
// ceiling reads the same), percentages, the explanation of a failed start, the Start/Stop
// button's face and tooltip, the state dot, the mini meter's bar heights and the task chip's
// stage. The inputs are plain values read from the store by the caller. Any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "appservices/Permissions.hpp"
#include "model/TaskKind.hpp"
#include "store/rules/AppStoreRules.hpp"
#include "uilogic/ColourTokens.hpp"

namespace ChromeBarRules {

// "−∞ dB" at or below 0.0005, else 20·log10(v) as "%.1f dB" in the C locale.
std::string masterLevelText(double value);
// The integer nearest to fraction × 100 (halves away from zero) + "%"; "0%" when not finite.
std::string percentText(double fraction);

// The advice after a start failure's message (empty when the message carries its own).
std::string startFailureFix(std::string_view message);

// What the bar reads from the store to decide the pill and the Start/Stop button.
struct StartInputs {
  bool live = false;
  bool starting = false;
  bool canStart = false;
  std::optional<TaskKind> task;
  std::optional<AppStoreRules::TaskFailure> lastFailure;
  std::string statusLabel;
  bool tapPresent = false;
  // The store's reason for a dimmed Start once tap, microphone and task are ruled out.
  std::string blockedReason;
  PermissionProbe::MicAuthorization microphone = PermissionProbe::MicAuthorization::authorized;
};

// The explanation of the last failed start, when there is one to show.
std::optional<std::string> startFailureHelp(const StartInputs& in);
// The pill's tooltip while it is the Activity button.
std::string pillHelp(const std::string& failureHelp);

inline constexpr std::string_view kPillHint = "Opens Activity";
inline constexpr double kDisabledOpacity = 0.4;

struct StartButtonFace {
  std::string label;
  const ColourToken* text;
  const ColourToken* fill;
  bool enabled;
  double opacity;
};
StartButtonFace startButtonFace(const StartInputs& in);
// The Start/Stop tooltip, first matching rule of seven.
std::string startTooltip(const StartInputs& in);

// The live pill's dot: D.live while live, D.ink while starting, else D.ink3.
const ColourToken& stateDotColour(bool live, bool starting);

// The mini meter's bars, in the order left, voice, right: min(level × 2.2, 1) × 10 + 3
// points; every level counts as 0 when not live.
inline constexpr double kMeterBarWidth = 3;
inline constexpr double kMeterBarSpacing = 2;
inline constexpr double kMeterFrameHeight = 13;
double meterBarHeight(double level);
std::array<double, 3> meterBarHeights(bool live, double voice, double left, double right);

// The chip's stage: taskStage when not empty, else the kind's title (displayName).
std::string taskChipStage(TaskKind kind, std::string_view stage);
inline constexpr std::string_view kCancelHelp = "Cancel — stops at the next stage boundary";
inline constexpr std::string_view kCanceling = "Canceling…";
std::string cancelAccessibleName(TaskKind kind);

inline constexpr std::string_view kTitle = "Quillary";
inline constexpr std::string_view kMasterLabel = "Master output level";

}  // namespace ChromeBarRules

namespace ActivityRules {

inline constexpr std::string_view kTitle = "Activity";
inline constexpr std::string_view kCopyDayLog = "Copy day log";
inline constexpr std::string_view kEmpty = "Nothing yet — events land here as they happen.";
inline constexpr double kWidth = 340;
inline constexpr double kMaxListHeight = 260;

// The path as the user reads it: a path inside home starts with "~".
std::string homeRelative(const std::string& path, const std::string& home);
// The help of "Copy day log", naming where events.log is kept.
std::string copyDayLogHelp(const std::string& eventsLogPath);

}  // namespace ActivityRules
