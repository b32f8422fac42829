#pragma once
// OpacityFade: shows and hides a widget with a fade of its opacity (the kit's curve through a
// QGraphicsOpacityEffect): showing makes it visible at once and fades it in; hiding fades it
// out and then hides it. Instant in tests and snapshots, like every kit animation, and when a
// context is given whose user asked for reduced motion. The effect is switched off while the
// widget stands at full opacity. GUI thread.
#include <QObject>
#include <QPointer>

#include "ui/kit/KitAnimation.hpp"

class QGraphicsOpacityEffect;
class QWidget;
class TransitionFrames;
struct UiContext;

class OpacityFade final : public QObject {
 public:
  // The widget starts shown or hidden as given, without a fade.
  OpacityFade(QWidget* target, double seconds, bool shown, const UiContext* context = nullptr);
  // The same with the timing given (a spring's overshoot is held within 0 … 1).
  OpacityFade(QWidget* target, AnimatedValue::Timing timing, bool shown, const UiContext* context = nullptr);

  void setShown(bool shown);
  bool shown() const { return value_.target() > 0.5; }
  // The opacity drawn now.
  double opacity() const;
  bool running() const;

 private:
  void frame();

  QPointer<QWidget> target_;
  const UiContext* context_;
  QGraphicsOpacityEffect* effect_;
  AnimatedValue value_;
  TransitionFrames* frames_;
};
