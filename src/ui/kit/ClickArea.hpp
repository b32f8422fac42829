#pragma once
// ClickArea: a widget whose whole rectangle is one button: a left press released inside it runs
// its action. Painted buttons and clickable rows derive from it; a button whose shape is not its
// rectangle narrows the hit area. Tab reaches it and Space, Return and Enter press it; a screen
// reader presses it through its accessible press action (KeyboardControls). GUI thread.
#include <QPointF>
#include <QWidget>
#include <functional>

class ClickArea : public QWidget {
 public:
  explicit ClickArea(std::function<void()> action = {}, QWidget* parent = nullptr);
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // Runs the action as a click does (assistive presses).
  void click() const {
    if (action_) action_();
  }

 protected:
  // Whether a release at `point` (widget coordinates) lands on the button.
  virtual bool hits(QPointF point) const { return rect().contains(point.toPoint()); }
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> action_;
  bool pressed_ = false;
};
