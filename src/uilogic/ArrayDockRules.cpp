/*
 * Words the array dock's readouts and help texts, and gathers quick clicks on the lip-sync trim
 * into one delayed write. The text functions depend on their arguments alone. TrimStepper holds a
 * pending value and at most one scheduled task: nudge() replaces both, and apply() hands the value
 * to write_ when the delay has run out.
 */
#include "uilogic/ArrayDockRules.hpp"

#include <cmath>

#include "platform/Text.hpp"

namespace ArrayDockRules {

namespace {
constexpr std::string_view kMinus = "\u2212";
constexpr double kMasterLiftAbove = 0.8;
constexpr double kDialogueOffBelow = 0.01;
constexpr double kDialogueRangeDB = 15;
}  // namespace

bool isDiscrete(std::string_view sourceMode) { return sourceMode.starts_with("discrete"); }

std::string separationReadout(double value) { return std::to_string(std::lround(value * 100)) + "%"; }

std::string dialogueReadout(double value) {
  if (value < kDialogueOffBelow) return "off";
  // Rounds to whole decibels, halves away from zero: 0.5 gives 7.5 and reads as 8 with a minus
  // sign.
  return std::string(kMinus) + std::to_string(std::lround(value * kDialogueRangeDB)) + " dB";
}

std::string levelerCaption(const LevelerInputs& in) {
  const std::string rides = "rides to " + std::string(kMinus) + "16 LUFS";
  const std::string ride = Text::format("%+.1f dB", in.rideDB);
  if (!in.live) return in.fullLoud ? rides + " \u00B7 full loud" : rides;
  // Exactly 0.8 still shows the plain ride text. Above it, full loud takes precedence over either
  // lift.
  if (in.master > kMasterLiftAbove) {
    if (in.fullLoud) return "full loud \u00B7 " + ride;
    return (in.discrete ? "+8 dB lift \u00B7 " : "+4 dB lift \u00B7 ") + ride;
  }
  return rides + " \u00B7 " + ride;
}

std::string note(bool live) {
  return live ? " While the array plays, it restarts to apply the change (a short dropout) \u2014 once, 1.5 s after your "
                "last click."
              : " Applies at the next start.";
}

std::string lipSyncHelp(bool live) { return "Lip-sync trim \u2014 moves the picture against the sound." + note(live); }
std::string minusHelp(bool live) {
  return "Picture earlier by 5 ms (use when the picture lags the sound)." + note(live);
}
std::string plusHelp(bool live) { return "Picture later by 5 ms (use when the speakers sound late)." + note(live); }

std::string trimReadout(double shown, bool pending) {
  return Text::format("%+.0f ms", shown) + (pending ? "\u2026" : "");
}

std::string trimAccessibleValue(double shown, bool pending) {
  return Text::format("%+.0f milliseconds", shown) + (pending ? ", waiting to apply" : "");
}

bool trimReadoutBright(double shown, bool pending) { return pending || shown != 0; }

std::string wholeHomeText(int stepMs) { return "whole-home +" + std::to_string(stepMs) + " ms"; }

std::string wholeHomeHelp(bool videoMode) {
  return videoMode ? "Whole-home step is off while video mode is on"
                   : "The array is delayed by the largest zone lag so every room is in phase";
}

}  // namespace ArrayDockRules

TrimStepper::TrimStepper(std::function<double()> stored, std::function<void(double)> write, After after, Cancel cancel,
                         std::function<void()> changed)
    : stored_(std::move(stored)),
      write_(std::move(write)),
      after_(std::move(after)),
      cancel_(std::move(cancel)),
      changed_(std::move(changed)) {}

// The scheduled callback captures this, so it must not outlive the stepper; a trim still pending
// is dropped unwritten.
TrimStepper::~TrimStepper() {
  if (task_) cancel_(*task_);
}

void TrimStepper::nudge(double d) {
  // Steps add up on the pending value: with 10 stored, two nudges of +5 make 20 pending, and two
  // of -5 return to 10, which leaves nothing to write.
  const double base = pending_.value_or(stored_());
  double next = base + d;
  if (next <= ArrayDockRules::kTrimMinMs) next = ArrayDockRules::kTrimMinMs;
  if (next > ArrayDockRules::kTrimMaxMs) next = ArrayDockRules::kTrimMaxMs;
  if (next == stored_()) {
    pending_.reset();
  } else {
    pending_ = next;
  }
  // Each click restarts the delay, so a burst ends in a single write.
  if (task_) cancel_(*task_);
  task_.reset();
  if (pending_) task_ = after_(ArrayDockRules::kTrimApplySeconds, [this] { apply(); });
  if (changed_) changed_();
}

void TrimStepper::apply() {
  task_.reset();
  if (!pending_) return;
  const double v = *pending_;
  // Cleared before write_ runs, so a nudge() made from within it starts from the stored value.
  pending_.reset();
  write_(v);
  if (changed_) changed_();
}
