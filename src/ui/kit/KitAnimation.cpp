/*
 * Works out animated values on demand: nothing here ticks, the caller passes a time and gets the
 * value at that time. A new target freezes the shown value as the start of the next blend, value()
 * mixes start and target by the timing's progress, and running() decides whether a blend still
 * applies. Times given to one value must come from the same clock.
 */
#include "ui/kit/KitAnimation.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>

#include "model/SnapshotMode.hpp"

namespace {
std::atomic<bool> gInstant{false};
std::optional<double> gPinned;
constexpr double kSettleTolerance = 0.001;
constexpr double kSettleStep = 0.001;
constexpr double kLongestSettle = 10.0;
}  // namespace

namespace KitAnimation {
void setInstant(bool instant) { gInstant = instant; }
bool instant() { return gInstant.load() || SnapshotMode::enabled.load(); }
void pin(std::optional<double> time) { gPinned = time; }
double now() {
  if (gPinned) return *gPinned;
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace KitAnimation

double Spring::value(double t) const {
  if (t <= 0) return 0;
  // The floor keeps a response of zero from dividing by zero; it acts as an extremely fast spring
  // instead.
  const double w0 = 2.0 * std::numbers::pi / std::max(response, 1e-6);
  const double z = std::max(dampingFraction, 0.0);
  if (z < 1.0) {
    const double wd = w0 * std::sqrt(1.0 - z * z);
    return 1.0 - std::exp(-z * w0 * t) * (std::cos(wd * t) + (z * w0 / wd) * std::sin(wd * t));
  }
  // Critical damping needs its own formula: at z = 1 both wd above and r1 - r2 below are zero, and
  // each is a divisor.
  if (z == 1.0) return 1.0 - std::exp(-w0 * t) * (1.0 + w0 * t);
  const double s = w0 * std::sqrt(z * z - 1.0);
  const double r1 = -z * w0 + s, r2 = -z * w0 - s;
  return 1.0 + (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r1 - r2);
}

// Scans the full ten seconds instead of stopping at the first value within tolerance, because an
// underdamped spring passes through its target and swings out again. The last step outside the
// tolerance decides.
double Spring::settleTime() const {
  double last = 0;
  for (double t = 0; t <= kLongestSettle; t += kSettleStep) {
    if (std::abs(1.0 - value(t)) > kSettleTolerance) last = t + kSettleStep;
  }
  return last;
}

double Curve::value(double t) const {
  // Tested first, so a zero duration shows the end at once and never reaches the division.
  if (duration <= 0 || t >= duration) return 1;
  if (t <= 0) return 0;
  const double x = t / duration;
  switch (easing) {
    case Easing::linear: return x;
    case Easing::easeOut: return 1.0 - (1.0 - x) * (1.0 - x);
    // The halves mirror each other and meet at 0.5: x = 0.25 gives 0.125 and x = 0.75 gives 0.875.
    case Easing::easeInOut: return x < 0.5 ? 2 * x * x : 1.0 - 2 * (1.0 - x) * (1.0 - x);
  }
  return x;
}

double AnimatedValue::duration() const {
  if (auto* s = std::get_if<Spring>(&timing_)) return s->settleTime();
  return std::get<Curve>(timing_).duration;
}

double AnimatedValue::progress(double elapsed) const {
  if (auto* s = std::get_if<Spring>(&timing_)) return s->value(elapsed);
  return std::get<Curve>(timing_).value(elapsed);
}

void AnimatedValue::setTarget(double target, double now) {
  if (target == to_) return;
  // Must be read before to_ and start_ change, since value() computes from both.
  from_ = value(now);
  to_ = target;
  start_ = now;
  animating_ = !KitAnimation::instant();
}

void AnimatedValue::jumpTo(double target) {
  from_ = to_ = target;
  animating_ = false;
}

double AnimatedValue::value(double now) const {
  // Returning the target itself removes the last 0.1 % a settled spring would still be off.
  if (!running(now)) return to_;
  return from_ + (to_ - from_) * progress(now - start_);
}

bool AnimatedValue::running(double now) const {
  return animating_ && !KitAnimation::instant() && now - start_ < duration();
}

void GlidingValues::set(const std::vector<double>& targets, double now, bool jump) {
  // With another length, old and new entries have no matching positions, so the list is rebuilt at
  // rest.
  if (targets.size() != values_.size()) {
    values_.clear();
    for (double target : targets) values_.emplace_back(timing_, target);
    return;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (jump) {
      values_[i].jumpTo(targets[i]);
    } else {
      values_[i].setTarget(targets[i], now);
    }
  }
}

bool GlidingValues::running(double now) const {
  for (const auto& v : values_) {
    if (v.running(now)) return true;
  }
  return false;
}
