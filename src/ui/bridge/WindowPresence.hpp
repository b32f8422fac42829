#pragma once
// WindowPresence: whether a window the user could see is on screen. A followed top-level window,
// once first shown, counts as presented while it is visible, not minimised and exposed (the
// platform reports a window on another virtual desktop or fully covered as not exposed, where it
// can tell). Windows not followed, or not shown yet, count as presented. The frame clocks, the views' repaint timers and the
// views' meter refreshes pause while their window is not presented and pick up on changed().
// GUI thread.
#include <QObject>
#include <QPointer>
#include <map>

class QWidget;
class QWindow;

class WindowPresence final : public QObject {
  Q_OBJECT
 public:
  static WindowPresence& shared();

  // Follows a top-level widget's show, hide, minimise and expose changes while it lives.
  void follow(QWidget* window);
  // False while the followed window that holds widget is not presented; true otherwise.
  bool presented(const QWidget* widget) const;
  bool presented(const QObject* object) const;

 Q_SIGNALS:
  // Emitted when a followed window becomes presented or stops being so.
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  WindowPresence() = default;
  void reevaluate(QWidget* window);

  struct Followed {
    QPointer<QWindow> handle;  // filtered for expose events once the window has one
    bool everShown = false;
    bool presented = true;
  };
  std::map<const QWidget*, Followed> windows_;
};
