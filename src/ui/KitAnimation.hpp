#pragma once
// The kit's animation timing. Springs are given as (response, damping fraction) and evaluated
// as the damped spring's analytic step response; a spring's duration is the time it takes to
// settle within 0.1 % of its target (found on a 1 ms grid: an approximation, not a bound).
// Curves are (ease-in-out, ease-out or linear, duration).
//
// An AnimatedValue is keyed on a change of its target: a new target starts a new animation from
// the value shown at that moment. Every animation ends at once while the snapshot mode runs or
// a test set instant mode, so images and tests see end states without waiting. GUI thread.
#include <variant>

namespace KitAnimation {

void setInstant(bool instant);
// True in instant mode or while SnapshotMode::enabled.
bool instant();
// The clock animations run on: monotonic seconds.
double now();

}  // namespace KitAnimation

struct Spring {
  double response = 0.5;        // seconds per undamped oscillation
  double dampingFraction = 1.0;  // 1: critically damped

  // The step response from 0 towards 1 at time t (seconds).
  double value(double t) const;
  // Time to settle within 0.1 % of the target.
  double settleTime() const;
};

struct Curve {
  enum class Easing { easeInOut, easeOut, linear };
  Easing easing = Easing::easeInOut;
  double duration = 0.25;

  double value(double t) const;
};

class AnimatedValue {
 public:
  using Timing = std::variant<Spring, Curve>;

  AnimatedValue(Timing timing, double initial) : timing_(timing), from_(initial), to_(initial) {}

  // A new target starts an animation from the value shown at `now`; the same target does nothing.
  void setTarget(double target, double now);
  double value(double now) const;
  bool running(double now) const;
  double target() const { return to_; }

 private:
  double progress(double elapsed) const;
  double duration() const;

  Timing timing_;
  double from_;
  double to_;
  double start_ = 0;
  bool animating_ = false;
};
