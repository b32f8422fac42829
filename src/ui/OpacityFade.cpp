/*
 * Fades a widget by animating a value between 0 and 1 and copying it to a graphics opacity effect
 * frame by frame. The widget is shown before a fade-in starts and hidden after a fade-out has
 * settled.
 */
#include "ui/OpacityFade.hpp"

#include <QGraphicsOpacityEffect>
#include <QWidget>

#include "ui/SharedControls.hpp"

OpacityFade::OpacityFade(QWidget* target, double seconds, bool shown)
    : QObject(target),
      target_(target),
      effect_(new QGraphicsOpacityEffect(target)),
      value_(Curve{Curve::Easing::easeInOut, seconds}, shown ? 1 : 0),
      frames_(new TransitionFrames(target)) {
  effect_->setEnabled(false);
  target->setGraphicsEffect(effect_);
  target->setVisible(shown);
}

double OpacityFade::opacity() const { return value_.value(KitAnimation::now()); }

bool OpacityFade::running() const { return value_.running(KitAnimation::now()); }

void OpacityFade::setShown(bool shown) {
  // A call that repeats the target during a fade passes this check, but setTarget() leaves the
  // running animation alone.
  if (shown == this->shown() && !running()) return;
  value_.setTarget(shown ? 1 : 0, KitAnimation::now());
  if (shown && target_) target_->show();
  frames_->start([this] { return running() && !KitAnimation::instant(); }, [this] { frame(); });
}

void OpacityFade::frame() {
  if (!target_) return;
  const bool settled = !running() || KitAnimation::instant();
  const double v = settled ? value_.target() : opacity();
  effect_->setOpacity(v);
  // At full opacity the effect is switched off, so the widget paints directly.
  effect_->setEnabled(v < 1);
  if (settled && value_.target() == 0) target_->hide();
}
