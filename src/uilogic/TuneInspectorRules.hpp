#pragma once
// The Tune inspector's rules, without a toolkit: which rows the frame shows, the header's texts,
// the alignment section's button rule, mini bar and texts, the provenance tag's look and help,
// the calibration section's freshness and arrival texts, the bass rows' facts, the target chips
// and the adjust section's fill cards (fill, drag law, accessibility steps). Numbers are
// formatted in the C locale. Any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/CalSource.hpp"
#include "model/DSPKey.hpp"
#include "model/SpeakerDevice.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace TuneInspectorRules {

// ---- frame ----

inline constexpr std::string_view kNodePrefix = "net:";
inline constexpr std::string_view kVeilTitle = "Select a speaker on the soundstage";
// The additive click on the stage is Ctrl here.
inline constexpr std::string_view kVeilHint = "Ctrl-click several to tune them as one linked group";

struct FrameRows {
  bool behavesAs = false;     // the "Behaves as" block
  bool nodeSections = false;  // the node link and zone sections
};
// Exactly one selected device shows the block; a node's sections also need its id to begin
// with "net:".
FrameRows frameRows(const std::vector<SpeakerDevice>& selection);
// The footnote's lines: "Tune suggests: " + the suggestion, then the polarity text, each only
// when present.
std::vector<std::string> footnoteLines(const std::optional<std::string>& suggestedRoles,
                                       const std::optional<std::string>& bassPolarity);

// ---- header ----

std::string headerTitle(const std::vector<SpeakerDevice>& selection);
std::string headerDetail(const std::vector<SpeakerDevice>& selection);
// At least one selected device has no routed channel.
bool showWarning(const std::vector<SpeakerDevice>& selection);
// The warning's text (meaningful while showWarning).
std::string warningText(const std::vector<SpeakerDevice>& selection);

// ---- alignment ----

using Suggestion = AppStoreRules::PlacementSuggestion;

inline constexpr double kDelayScaleMs = 30;
inline constexpr double kAlignThresholdMs = 1.0;
inline constexpr double kDelayStepMs = 0.12;      // per point
inline constexpr double kDelayFineStepMs = 0.02;  // per point, with the fine modifier
inline constexpr double kDelayAccessibleStep = 0.5;
inline constexpr std::string_view kAlignButton = "Align to layout";
inline constexpr std::string_view kAlignHelp = "Write the drawn layout's time-of-flight delays into each speaker";
inline constexpr std::string_view kAlignEmpty =
    "Route at least two speakers, then drag them on the stage to match your room.";
inline constexpr std::string_view kDelayHelp = "Time alignment \u00b7 drag to set \u00b7 Alt fine \u00b7 double-click zeroes";
inline constexpr std::string_view kDelayAccessibleLabel = "Delay";

// Not while mic alignment is active; else when some row's suggestion and delay in force differ
// by more than 1.0 ms.
bool showAlignButton(const std::vector<Suggestion>& rows, bool micAlignmentActive);
std::string alignFootnote(bool micAlignmentActive, double roomWidthM);
std::string distanceText(double metres);
std::string delayDisplay(double ms);
std::string delayAccessibleValue(double ms);

// A row's mini bar on width W: the delay in force (at least 2 wide) and the suggestion tick's x.
struct MiniBar {
  double delayWidth = 0;
  double tickX = 0;
};
MiniBar miniBar(double width, double suggestedMs, double appliedMs);

// ---- provenance tag ----

inline constexpr std::string_view kMicWord = "mic";
inline constexpr std::string_view kSelfWord = "self";
// "mic" is drawn in D.ink2; every other word in D.position.
inline bool provenanceIsMic(std::string_view word) { return word == kMicWord; }
// The tag's help by word and the recorded calibration source.
std::string provenanceHelp(std::string_view word, const std::optional<CalSource>& source);

// ---- calibration ----

inline constexpr double kFreshLimitS = 604800;  // 7 days
inline constexpr std::string_view kNeverCalibrated =
    "Never calibrated \u2014 every alignment is an estimate until the mic speaks.";
inline constexpr std::string_view kSoundModeNote =
    "Re-run Calibrate after changing the soundbar's sound mode \u2014 its internal delay moves and nothing outside "
    "can see it.";
inline constexpr std::string_view kFresh = "fresh";
inline constexpr std::string_view kRerunSuggested = "re-run suggested";

// Stale once more than 7 days have passed since the calibration.
bool calibrationStale(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point date);
std::string_view freshnessWord(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point date);
// A margin counts only when it is a finite number that a 64-bit integer can hold.
std::optional<double> usableMargin(std::optional<double> marginMs);
// "%.1f ms", then " (+%.0f)" with a usable margin.
std::string arrivalText(double ms, std::optional<double> marginMs);
// "As measured." or the margin sentence with its whole part (truncated).
std::string arrivalHelp(std::optional<double> marginMs);

// ---- bass and target ----

inline constexpr double kXoverStepHz = 1.2;      // per point
inline constexpr double kXoverFineStepHz = 0.2;  // per point, with the fine modifier
inline constexpr double kXoverDefaultHz = 120;
inline constexpr double kXoverAccessibleStep = 5;
inline constexpr std::string_view kXoverHelp =
    "High-pass handoff \u00b7 drag to set \u00b7 Alt fine \u00b7 double-click resets";
inline constexpr std::string_view kEqOnHelp = "Room correction active on this speaker \u2014 tap to bypass and A/B";
inline constexpr std::string_view kEqOffHelp = "Room correction bypassed on this speaker";
inline constexpr std::string_view kTargetCaption =
    "Applies to the next Tune run \u2014 the bass shelf the room correction aims for (flat 2 dB \u00b7 neutral 4 dB "
    "\u00b7 warm 6 dB).";
inline constexpr std::string_view kTargets[] = {"flat", "neutral", "warm"};

// Some channel carries SUB.
bool hasSub(const SpeakerDevice& device);
// "bass " + the first SUB row's share; none without a SUB channel or a SUB row.
std::optional<std::string> bassShareText(const SpeakerDevice& device,
                                         const std::vector<AppStoreRules::PlayingNowRow>& playing);
std::string xoverDisplay(double hz);
std::string xoverAccessibleLabel(const std::string& name);
std::string xoverAccessibleValue(double hz);
// The target's chip label: its first letter capitalised.
std::string targetLabel(std::string_view target);

// ---- adjust ----

inline constexpr std::string_view kAdjustOpenKey = "tune.adjust.open";
inline constexpr std::string_view kAdjustFootnote =
    "Crossover lives in Bass \u00b7 delay in Alignment \u2014 physics, not voicing.";
inline constexpr std::string_view kMixed = "mixed";
inline constexpr double kFillMinWidth = 12;
inline constexpr double kFineFactor = 0.2;
inline constexpr DSPKey kVoicingKeys[] = {DSPKey::loud, DSPKey::bass, DSPKey::exciter, DSPKey::bleed};

struct CardFacts {
  std::string_view title;
  std::string_view caption;
  double lo = 0;
  double hi = 1;
  double defaultValue = 0;
};
CardFacts cardFacts(DSPKey key);
// The stored Bool, else open.
bool adjustStartsOpen(std::optional<bool> saved);
// caption + " · drag to set · double-click resets".
std::string cardHelp(DSPKey key);
// The value pinned to the range, as a fraction of it.
double fillFraction(DSPKey key, double value);
// max(W × f, 12).
double fillWidth(double width, double fraction);
// The value a drag asks for at pointer x on a card W wide. With the fine modifier and a linked
// value (its fill as last drawn given), the pointer moves a fifth of the way from the fill edge.
double dragValue(DSPKey key, double pointerX, double width, std::optional<double> drawnFraction, bool fine);

// An assistive step: from the value (or the range's middle when mixed) by 5 % of the span,
// within lo … hi.
struct AccessibleStep {
  double base = 0;
  double step = 0;
  double lo = 0;
  double hi = 1;
};
AccessibleStep accessibleStep(DSPKey key, std::optional<double> linkedValue);

}  // namespace TuneInspectorRules
