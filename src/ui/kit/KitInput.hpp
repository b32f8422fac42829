#pragma once
// The kit's reading of input: modifier keys of the event a view handles, and the hover cursor
// pushed and popped in pairs. GUI thread.
#include <QCursor>
#include <QMouseEvent>
#include <QPainterPath>
#include <QObject>
#include <QPointer>
#include <QWidget>

// The additive click: Shift, Control or Command (Meta). Option (Alt) and Caps Lock do not count.
inline bool isAdditiveClick(Qt::KeyboardModifiers modifiers) {
  return modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier);
}

// Option held: the scrubbers' fine rate.
inline bool isOptionHeld(Qt::KeyboardModifiers modifiers) { return modifiers & Qt::AltModifier; }

// HoverCursor: a view's hover cursor on the application's override-cursor stack. It keeps the
// "pushed" flag: push() pushes at most once; the one pop comes from pop(), from the widget
// being left or hidden, or from the widget's destruction, whichever is first.
class HoverCursor final : public QObject {
 public:
  HoverCursor(QWidget* widget, Qt::CursorShape shape);
  ~HoverCursor() override { pop(); }

  void push();
  void pop();
  bool pushed() const { return pushed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> widget_;
  Qt::CursorShape shape_;
  bool pushed_ = false;
};

// The cursors the views push.
inline constexpr Qt::CursorShape kResizeLeftRightCursor = Qt::SizeHorCursor;
inline constexpr Qt::CursorShape kOpenHandCursor = Qt::OpenHandCursor;

// A click as the kit's painted buttons take it: a left-button press, then the release inside
// the hit area (the capsule, the circle or the rectangle the button fills).
class ClickGesture {
 public:
  void press(const QMouseEvent& event) { pressed_ = event.button() == Qt::LeftButton; }
  // True when this release completes a click inside hit; the press is used up either way.
  bool release(const QMouseEvent& event, const QPainterPath& hit) {
    const bool click = pressed_ && hit.contains(event.position());
    pressed_ = false;
    return click;
  }
  bool pressed() const { return pressed_; }

 private:
  bool pressed_ = false;
};
