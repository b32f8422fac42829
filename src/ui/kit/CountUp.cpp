/*
 * Blends from one text to the next by the clock: set() fixes both ends and restarts the progress,
 * and text() computes the blend when asked.
 */
#include "ui/kit/CountUp.hpp"

#include "ui/kit/UiContext.hpp"
#include "uilogic/CountUpText.hpp"

void CountUp::set(const UiContext& context, const QString& text) {
  if (!first_ && text == to_) return;
  // Read before to_ changes, so a count interrupted midway continues from the reading on screen.
  from_ = first_ ? text : this->text();
  to_ = text;
  progress_ = AnimatedValue(Curve{Curve::Easing::easeOut, kDuration}, first_ ? 1.0 : 0.0);
  first_ = false;
  context.animate(progress_, 1.0);
}

QString CountUp::text() const {
  const double p = progress_.value(KitAnimation::now());
  if (p >= 1) return to_;
  return QString::fromStdString(CountUpText::at(from_.toStdString(), to_.toStdString(), p));
}

bool CountUp::running() const { return progress_.running(KitAnimation::now()); }
