/*
 * Tracks for each followed window whether it can be seen, and signals when that changes. An event
 * filter on the widget catches show, hide and state changes, and a second one on its native window
 * catches expose events; both lead to reevaluate(), which holds the rule. Lookups go through the
 * top-level window of a widget, and an unknown window reads as presented.
 */
#include "ui/bridge/WindowPresence.hpp"

#include <QEvent>
#include <QWidget>
#include <QWindow>

WindowPresence& WindowPresence::shared() {
  // Allocated once and not deleted, so objects torn down late at exit can still reach it.
  static WindowPresence* instance = new WindowPresence;
  return *instance;
}

void WindowPresence::follow(QWidget* window) {
  // A second call for the same window would reset its state and connect the destroyed handler
  // twice.
  if (!window || windows_.contains(window)) return;
  windows_[window] = Followed{};
  window->installEventFilter(this);
  // The widget part is already gone when destroyed fires, so the pointer serves only as a map key.
  // Dropping a window that was not presented makes lookups read true again, hence the signal.
  connect(window, &QObject::destroyed, this, [this, window] {
    const bool wasPresented = windows_[window].presented;
    windows_.erase(window);
    if (!wasPresented) Q_EMIT changed();
  });
  reevaluate(window);
}

bool WindowPresence::presented(const QWidget* widget) const {
  if (!widget) return true;
  auto it = windows_.find(widget->window());
  return it == windows_.end() || it->second.presented;
}

bool WindowPresence::presented(const QObject* object) const {
  const auto* widget = qobject_cast<const QWidget*>(object);
  return !widget || presented(widget);
}

bool WindowPresence::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
      break;
    default:
      return false;
  }
  if (auto* widget = qobject_cast<QWidget*>(watched)) {
    reevaluate(widget);
  } else if (auto* handle = qobject_cast<QWindow*>(watched)) {
    // Expose events arrive at the QWindow and not at the widget, so the owning widget is found
    // through its stored handle.
    for (auto& [window, followed] : windows_) {
      if (followed.handle == handle) reevaluate(const_cast<QWidget*>(window));
    }
  }
  return false;
}

void WindowPresence::reevaluate(QWidget* window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  Followed& followed = it->second;
  QWindow* handle = window->windowHandle();
  // The native window may not exist yet when follow() is called, and may be replaced later; each
  // new one gets the filter once.
  if (handle && followed.handle != handle) {
    followed.handle = handle;
    handle->installEventFilter(this);
  }
  // A window still being built (never shown yet) pauses nothing; once shown, it must be visible,
  // not minimised and exposed where the platform tells.
  followed.everShown = followed.everShown || window->isVisible();
  // A minimised window can still report isVisible() as true, so all three conditions are needed.
  // Without a native handle the expose test is skipped.
  const bool now = !followed.everShown ||
                   (window->isVisible() && !window->isMinimized() && (!handle || handle->isExposed()));
  if (now == followed.presented) return;
  followed.presented = now;
  Q_EMIT changed();
}
