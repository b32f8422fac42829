#pragma once
// The array dock's texts and rules, without a toolkit: readouts, the leveler caption, the help
// texts and the lip-sync stepper (TrimStepper). Numbers are formatted in the C locale. Any
// thread for the functions; TrimStepper on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ArrayDockRules {

inline constexpr double kTrimMinMs = -50;
inline constexpr double kTrimMaxMs = 150;
inline constexpr double kTrimStepMs = 5;
inline constexpr double kTrimApplySeconds = 1.5;

inline constexpr std::string_view kSeparation = "Separation";
inline constexpr std::string_view kSteadyVolume = "Steady volume";
inline constexpr std::string_view kDialogue = "Dialogue";
inline constexpr std::string_view kDialogueEnhance = "Dialogue enhance";
inline constexpr std::string_view kLipSync = "Lip-sync";
inline constexpr std::string_view kLipSyncTrim = "Lip-sync trim";
inline constexpr std::string_view kFull = "FULL";
inline constexpr std::string_view kFullLoud = "Full loud";
inline constexpr std::string_view kDiscreteBypassed = "discrete source \u2014 bypassed";
inline constexpr std::string_view kMinusChip = "\u22125 ms";
inline constexpr std::string_view kPlusChip = "+5 ms";
inline constexpr std::string_view kSteadyHelp =
    "Steady volume \u2014 holds a steady perceived level across tracks and scenes (a loudness leveler riding to "
    "\u221216 LUFS)";
inline constexpr std::string_view kDialogueHelp =
    "Dialogue enhance \u2014 ducks the sides while speech is active in the centre, so voices sit forward";
inline constexpr std::string_view kFullHelp =
    "Remove the loudness barrier: at high volume the lift may use the full true-peak headroom instead of +4 dB "
    "(stereo) / +8 dB (surround).";

// A source is discrete when its mode begins with "discrete".
bool isDiscrete(std::string_view sourceMode);
// round-half-away(value × 100) + "%".
std::string separationReadout(double value);
// "off" below 0.01, else "−" + round-half-away(value × 15) + " dB".
std::string dialogueReadout(double value);

struct LevelerInputs {
  bool live = false;
  bool fullLoud = false;
  bool discrete = false;
  double master = 1;
  double rideDB = 0;
};
// The caption under "Steady volume" (shown only while the leveler is on).
std::string levelerCaption(const LevelerInputs& in);

// The lip-sync note (it begins with a space) and the helps that end with it.
std::string note(bool live);
std::string lipSyncHelp(bool live);
std::string minusHelp(bool live);
std::string plusHelp(bool live);

// "%+.0f ms", plus "…" while pending.
std::string trimReadout(double shown, bool pending);
// "%+.0f milliseconds", plus ", waiting to apply" while pending.
std::string trimAccessibleValue(double shown, bool pending);
// The readout is bright (D.ink) unless it is a settled zero (D.ink3).
bool trimReadoutBright(double shown, bool pending);
// "whole-home +<step> ms".
std::string wholeHomeText(int stepMs);
std::string wholeHomeHelp(bool videoMode);

}  // namespace ArrayDockRules

// TrimStepper: the lip-sync stepper. Clicks collect into a pending value; one apply, 1.5 s
// after the last click, writes it (the scheduler is the main loop's after/cancel). Clicking back
// to the stored value cancels the write. Main thread.
class TrimStepper {
 public:
  using After = std::function<uint64_t(double seconds, std::function<void()> task)>;
  using Cancel = std::function<void(uint64_t id)>;

  TrimStepper(std::function<double()> stored, std::function<void(double)> write, After after, Cancel cancel,
              std::function<void()> changed);
  ~TrimStepper();
  TrimStepper(const TrimStepper&) = delete;
  TrimStepper& operator=(const TrimStepper&) = delete;

  // One step of d ms within −50 … 150.
  void nudge(double d);
  const std::optional<double>& pending() const { return pending_; }
  double shown() const { return pending_.value_or(stored_()); }

 private:
  void apply();

  std::function<double()> stored_;
  std::function<void(double)> write_;
  After after_;
  Cancel cancel_;
  std::function<void()> changed_;
  std::optional<double> pending_;
  std::optional<uint64_t> task_;
};
