#pragma once
// CountUp: a text whose numbers count to their new values when it changes (CountUpText),
// eased out over 0.4 s; the first text shows at once, and with reduced motion every change does.
// The owner repaints while running() (TransitionFrames). GUI thread.
#include <QString>

#include "ui/kit/KitAnimation.hpp"

struct UiContext;

class CountUp {
 public:
  static constexpr double kDuration = 0.4;

  // A new text starts a count from the text shown now; the same text does nothing.
  void set(const UiContext& context, const QString& text);
  // The text to draw now.
  QString text() const;
  bool running() const;

 private:
  QString from_;
  QString to_;
  bool first_ = true;
  AnimatedValue progress_{Curve{Curve::Easing::easeOut, kDuration}, 1.0};
};
