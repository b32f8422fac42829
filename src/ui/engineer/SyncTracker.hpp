#pragma once
// SyncTracker: the Engineer panel's closed-loop tracking row: the switch (bound to the store's
// tracking flag; a flip takes manual control: auto-arming off first, then the new value), the
// title with the status line and, while locked, a D.locked dot, and the AUTO capsule, which only
// ever turns auto-arming on. It keeps no state; it re-reads the store (and the engine's status
// sentence) on every store delivery. GUI thread.
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class DockSwitch;
class KitText;
class OutlineCapsuleButton;
class StateDot;

class SyncTracker final : public QWidget {
 public:
  explicit SyncTracker(UiContext& context, QWidget* parent = nullptr);
  void refresh();

  DockSwitch* trackingSwitch() const { return switch_; }
  KitText* statusText() const { return status_; }
  StateDot* lockDot() const { return dot_; }
  OutlineCapsuleButton* autoCapsule() const { return auto_; }

 private:
  UiContext& context_;
  DockSwitch* switch_;
  StateDot* dot_;
  KitText* status_;
  OutlineCapsuleButton* auto_;
};
