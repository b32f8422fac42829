/*
 * Gives painted widgets the keyboard and accessibility behaviour of real buttons. makePressable()
 * attaches a PressHandle child, and finding that child is what marks a widget as pressable
 * everywhere else here. Keys and accessible actions both end in pressLikeClick(), so they share
 * one path. installKeyboardControls() adds the application-wide parts: the accessible factories
 * and the filter that moves a single focus ring.
 */
#include "ui/kit/KeyboardControls.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <vector>

#include "ui/kit/ClickArea.hpp"

namespace {

// The press handling a control carries: its role, its state and the keys that press it.
class PressHandle final : public QObject {
 public:
  // The handle is a child of the widget and is destroyed with it, so whatever the state callback
  // captures must stay valid as long as the widget lives.
  PressHandle(QWidget* widget, PressRole role, std::function<bool()> state)
      : QObject(widget), widget_(widget), role_(role), state_(std::move(state)) {
    widget->installEventFilter(this);
  }
  PressRole role() const { return role_; }
  bool on() const { return state_ && state_(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget_ || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter arrives with KeypadModifier, so that one is tolerated. Other
    // combinations, such as Ctrl+Space, pass on to whoever handles them.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    if (key->key() != Qt::Key_Space && key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // A held key presses once: its repeats are swallowed by the return below without pressing
    // again.
    if (!key->isAutoRepeat()) pressLikeClick(widget_);
    return true;
  }

 private:
  QWidget* widget_;
  PressRole role_;
  std::function<bool()> state_;
};

// Searches direct children only, which is where the PressHandle constructor puts the handle. A
// null widget simply has none.
PressHandle* handleOf(const QWidget* widget) {
  if (!widget) return nullptr;
  for (QObject* child : widget->children()) {
    if (auto* handle = dynamic_cast<PressHandle*>(child)) return handle;
  }
  return nullptr;
}

// The ring around the control with the keyboard focus. A QFocusFrame: it follows the control's
// geometry, takes no clicks and no focus, and accessibility leaves it out of the tree.
class FocusRing final : public QFocusFrame {
 public:
  static constexpr double kWidth = 2;
  static constexpr double kCorner = 6;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(palette().color(QPalette::Highlight), kWidth));
    p.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so moving in by half of the 2-pixel width, 1 pixel, keeps
    // the whole ring inside the frame.
    const double inset = kWidth / 2;
    p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), kCorner, kCorner);
  }
};

// OtherFocusReason counts because focusFirstControl() uses it, so a control focused that way gets
// the ring; focus taken by a mouse click does not.
bool keyboardReason(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason ||
         reason == Qt::OtherFocusReason;
}

// Puts the ring on a control that takes the focus from the keyboard and off when it loses it.
class FocusRingFollower final : public QObject {
 protected:
  // Sees the events of every object in the application, so it only observes: returning false on
  // each path lets the focus event reach its widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->isWindow()) return false;
    auto* focus = static_cast<QFocusEvent*>(event);
    if (event->type() == QEvent::FocusIn && keyboardReason(focus->reason()) &&
        (widget->focusPolicy() & Qt::TabFocus) && isPressableOrOurs(widget)) {
      if (!ring_) ring_ = new FocusRing;
      ring_->setWidget(widget);
      ring_->show();
    } else if (event->type() == QEvent::FocusOut && ring_ && ring_->widget() == widget) {
      // Only the control that wears the ring may take it off; a FocusOut from another widget
      // leaves it alone.
      ring_->setWidget(nullptr);
    }
    return false;
  }

 private:
  // Qt's own widgets (fields, spin boxes, push buttons) draw their own focus.
  static bool isPressableOrOurs(QWidget* widget) {
    return isPressable(widget) || widget->property("quillaryFocusRing").toBool();
  }
  // QFocusFrame moves itself in beside the control it follows and can be destroyed with that
  // parent. The QPointer then reads null and the next keyboard focus builds a new ring.
  QPointer<FocusRing> ring_;
};

// The application's accessible root, with the popovers that show: Qt leaves popup windows out
// of the application's children (it reaches its menus through their menu bar), so a popover's
// contents were missing from the tree.
class ApplicationAccessible final : public QAccessibleApplication {
 public:
  int childCount() const override { return QAccessibleApplication::childCount() + int(popovers().size()); }
  // Popovers are numbered after Qt's own children: with two windows and one popover, index 2
  // becomes popover 0. childCount() and indexOfChild() must keep the same numbering.
  QAccessibleInterface* child(int index) const override {
    const int windows = QAccessibleApplication::childCount();
    if (index < windows) return QAccessibleApplication::child(index);
    const auto shown = popovers();
    const int at = index - windows;
    return at >= 0 && at < int(shown.size()) ? QAccessible::queryAccessibleInterface(shown[size_t(at)]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const int index = QAccessibleApplication::indexOfChild(child);
    if (index >= 0 || !child) return index;
    const auto shown = popovers();
    for (size_t i = 0; i < shown.size(); ++i) {
      if (child->object() == shown[i]) return QAccessibleApplication::childCount() + int(i);
    }
    return -1;
  }

 private:
  // Collected afresh on each call, so no list has to be maintained as popovers open and close. An
  // index is therefore good only while the same ones are showing.
  static std::vector<QWidget*> popovers() {
    std::vector<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->windowType() == Qt::Popup && w->isVisible() && !w->inherits("QMenu")) shown.push_back(w);
    }
    return shown;
  }
};

QAccessibleInterface* applicationFactory(const QString&, QObject* object) {
  if (object && object == QCoreApplication::instance() && qobject_cast<QApplication*>(object)) {
    return new ApplicationAccessible;
  }
  return nullptr;
}

QAccessibleInterface* pressableFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget || !isPressable(widget)) return nullptr;
  // isPressable() has just shown that a handle exists, so the result needs no null check.
  switch (handleOf(widget)->role()) {
    case PressRole::toggle: return new PressableAccessible(widget, QAccessible::CheckBox);
    case PressRole::tab: return new PressableAccessible(widget, QAccessible::PageTab);
    case PressRole::button: break;
  }
  return new PressableAccessible(widget);
}

}  // namespace

void makePressable(QWidget* widget, PressRole role, std::function<bool()> state) {
  // A second call changes nothing: the first role and state callback stand, and the keys are not
  // handled twice.
  if (handleOf(widget)) return;
  new PressHandle(widget, role, std::move(state));
  // Tab focus only, so clicking the control does not pull the keyboard focus away from a field
  // being edited.
  widget->setFocusPolicy(Qt::TabFocus);
}

bool isPressable(const QWidget* widget) { return handleOf(widget) != nullptr; }

PressRole pressRole(const QWidget* widget) {
  const PressHandle* handle = handleOf(widget);
  return handle ? handle->role() : PressRole::button;
}

void pressLikeClick(QWidget* widget) {
  if (!widget || !widget->isEnabled()) return;
  // A ClickArea runs its action directly, without asking hits(), so a shape that leaves out its
  // own centre can still be pressed.
  if (auto* area = dynamic_cast<ClickArea*>(widget)) {
    area->click();
    return;
  }
  // Other widgets get a synthetic press and release at their centre, (20, 10) for a 40 by 20
  // control, so their own mouse handlers do the work. Sending is synchronous, so the guard shows
  // whether the widget survived the press.
  QPointer<QWidget> guard(widget);
  const QPointF centre = QRectF(widget->rect()).center();
  const QPointF global = widget->mapToGlobal(centre);
  QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  if (!guard) return;  // the press itself may close what held the control
  QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

bool focusFirstControl(QWidget* area) {
  if (!area) return false;
  // The focus chain is a loop through the whole window, so widgets outside the area are skipped
  // and coming back to the area ends the search.
  for (QWidget* w = area->nextInFocusChain(); w && w != area; w = w->nextInFocusChain()) {
    if (!area->isAncestorOf(w)) continue;
    // isVisibleTo() asks whether the control would show once its window does, so this also works
    // before the window is on screen.
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(area->window()) && w->isEnabled()) {
      w->setFocus(Qt::OtherFocusReason);
      return true;
    }
  }
  return false;
}

PressableAccessible::PressableAccessible(QWidget* widget, QAccessible::Role role, const QString& name)
    : QAccessibleWidget(widget, role, name) {}

// The callback is asked on every query, so the checked or selected state is never a stored copy. A
// plain button adds nothing to the base state.
QAccessible::State PressableAccessible::state() const {
  QAccessible::State s = QAccessibleWidget::state();
  const PressHandle* handle = handleOf(widget());
  if (!handle) return s;
  if (handle->role() == PressRole::toggle) {
    s.checkable = true;
    s.checked = handle->on();
  } else if (handle->role() == PressRole::tab) {
    s.selectable = true;
    s.selected = handle->on();
  }
  return s;
}

// A toggle offers the toggle action and other roles the press action, ahead of those Qt provides.
QStringList PressableAccessible::actionNames() const {
  QStringList names;
  if (handleOf(widget()) || dynamic_cast<ClickArea*>(widget())) {
    const PressHandle* handle = handleOf(widget());
    names << (handle && handle->role() == PressRole::toggle ? toggleAction() : pressAction());
  }
  names << QAccessibleWidget::actionNames();
  return names;
}

void PressableAccessible::doAction(const QString& action) {
  // Both names lead to the same press whatever the role, so a client using either one gets the
  // same result.
  if (action == pressAction() || action == toggleAction()) {
    pressLikeClick(widget());
    return;
  }
  QAccessibleWidget::doAction(action);
}

QStringList PressableAccessible::keyBindingsForAction(const QString& action) const {
  if (action == pressAction() || action == toggleAction()) return {QStringLiteral("space")};
  return QAccessibleWidget::keyBindingsForAction(action);
}

void announceValueText(QWidget* widget, const QString& text) {
  // An unchanged text is dropped, so callers may pass the current value as often as they like.
  if (widget && widget->accessibleDescription() != text) widget->setAccessibleDescription(text);
}

// Call it once the application object exists: without one the factories are registered but the
// focus filter is not, and later calls return at once.
void installKeyboardControls() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // First, so an area's own wrapper of a control (installed later) is asked before it.
  QAccessible::installFactory(pressableFactory);
  QAccessible::installFactory(applicationFactory);
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(new FocusRingFollower);
}
