/*
 * Answers with defaults where a source pointer is null, light appearance and full motion, and lets
 * the motion setting choose between jumping and animating.
 */
#include "ui/kit/UiContext.hpp"

#include "ui/kit/KitAnimation.hpp"
#include "ui/bridge/UiAppearance.hpp"

Appearance UiContext::currentAppearance() const { return appearance ? appearance->current() : Appearance::light; }

bool UiContext::reduceMotion() const { return motion && motion->reduceMotion(); }

void UiContext::animate(AnimatedValue& value, double target) const {
  if (reduceMotion()) {
    value.jumpTo(target);
  } else {
    value.setTarget(target, KitAnimation::now());
  }
}
