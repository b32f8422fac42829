/*
 * Keeps one widget's override cursor balanced: a flag pairs each push with one pop, and an event
 * filter supplies the pop when the pointer leaves or the widget hides.
 */
#include "ui/kit/KitInput.hpp"

#include <QEvent>
#include <QGuiApplication>

HoverCursor::HoverCursor(QWidget* widget, Qt::CursorShape shape) : QObject(widget), widget_(widget), shape_(shape) {
  widget->installEventFilter(this);
}

void HoverCursor::push() {
  if (pushed_) return;
  pushed_ = true;
  QGuiApplication::setOverrideCursor(QCursor(shape_));
}

void HoverCursor::pop() {
  if (!pushed_) return;
  pushed_ = false;
  QGuiApplication::restoreOverrideCursor();
}

bool HoverCursor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_ && (event->type() == QEvent::Leave || event->type() == QEvent::Hide)) pop();
  // The widget still receives the event.
  return false;
}
