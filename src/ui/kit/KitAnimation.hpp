#pragma once
// The kit's animation timing. Springs are given as (response, damping fraction) and evaluated
// as the damped spring's analytic step response; a spring's duration is the time it takes to
// settle within 0.1 % of its target (found on a 1 ms grid: an approximation, not a bound).
// Curves are (ease-in-out, ease-out or linear, duration).
//
// An AnimatedValue is keyed on a change of its target: a new target starts a new animation from
// the value shown at that moment. Every animation ends at once while the snapshot mode runs or
// a test set instant mode, so images and tests see end states without waiting; a view whose
// user asked for reduced motion jumps instead of animating (UiContext::animate). GUI thread.
#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

namespace KitAnimation {

void setInstant(bool instant);
// True in instant mode or while SnapshotMode::enabled.
bool instant();
// The clock animations run on: monotonic seconds, or the pinned time while one is pinned
// (tests step it by hand).
double now();
void pin(std::optional<double> time);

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
  // Shows the target at once, ending any animation (reduced motion).
  void jumpTo(double target);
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

// A list of values that glide to new targets together (a row of level bars). A list of another
// length starts at its targets.
class GlidingValues {
 public:
  explicit GlidingValues(AnimatedValue::Timing timing) : timing_(timing) {}

  // New targets from `now`; jump shows them at once (reduced motion).
  void set(const std::vector<double>& targets, double now, bool jump);
  std::size_t size() const { return values_.size(); }
  double value(std::size_t i, double now) const { return values_[i].value(now); }
  bool running(double now) const;

 private:
  AnimatedValue::Timing timing_;
  std::vector<AnimatedValue> values_;
};
