/*
 * Pairs a left press with the release that follows it and runs the action when that release passes
 * hits().
 */
#include "ui/kit/ClickArea.hpp"

#include <QMouseEvent>

#include "ui/kit/KeyboardControls.hpp"

ClickArea::ClickArea(std::function<void()> action, QWidget* parent) : QWidget(parent), action_(std::move(action)) {
  setAttribute(Qt::WA_TranslucentBackground);
  makePressable(this);
}

void ClickArea::mousePressEvent(QMouseEvent* event) { pressed_ = event->button() == Qt::LeftButton; }

void ClickArea::mouseReleaseEvent(QMouseEvent* event) {
  const bool clicked = pressed_ && hits(event->position());
  // Cleared before the action, which runs last, so no member is touched after it returns.
  pressed_ = false;
  if (clicked) click();
}
