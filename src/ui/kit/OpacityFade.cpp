/*
 * Setting the flag retargets one animated value, and a frame callback then copies that value into
 * the graphics effect until it settles. The widget stays visible through a fade-out, so shown()
 * reads the value's target and not the widget's visibility.
 */
#include "ui/kit/OpacityFade.hpp"

#include <QGraphicsOpacityEffect>
#include <QWidget>
#include <algorithm>

#include "ui/kit/SharedControls.hpp"
#include "ui/kit/UiContext.hpp"

OpacityFade::OpacityFade(QWidget* target, double seconds, bool shown, const UiContext* context)
    : OpacityFade(target, Curve{Curve::Easing::easeInOut, seconds}, shown, context) {}

OpacityFade::OpacityFade(QWidget* target, AnimatedValue::Timing timing, bool shown, const UiContext* context)
    : QObject(target),
      target_(target),
      context_(context),
      effect_(new QGraphicsOpacityEffect(target)),
      value_(timing, shown ? 1 : 0),
      frames_(new TransitionFrames(target)) {
  effect_->setEnabled(false);
  target->setGraphicsEffect(effect_);
  target->setVisible(shown);
}

double OpacityFade::opacity() const { return std::clamp(value_.value(KitAnimation::now()), 0.0, 1.0); }

bool OpacityFade::running() const { return value_.running(KitAnimation::now()); }

void OpacityFade::setShown(bool shown) {
  // The same request is dropped only at rest; in mid-fade it goes through and sets the frames
  // going again.
  if (shown == this->shown() && !running()) return;
  if (context_) {
    context_->animate(value_, shown ? 1 : 0);
  } else {
    value_.setTarget(shown ? 1 : 0, KitAnimation::now());
  }
  if (shown && target_) target_->show();
  frames_->start([this] { return running() && !KitAnimation::instant(); }, [this] { frame(); });
}

void OpacityFade::frame() {
  if (!target_) return;
  // A settled frame writes the exact target instead of a sampled value, so the effect goes off at
  // 1 and the widget hides at 0.
  const bool settled = !running() || KitAnimation::instant();
  const double v = settled ? value_.target() : opacity();  // held within 0 … 1
  effect_->setOpacity(v);
  effect_->setEnabled(v < 1);
  if (settled && value_.target() == 0) target_->hide();
}
