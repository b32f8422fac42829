#pragma once
// ClickArea: a widget whose whole rectangle is one button: a left press released inside it runs
// its action. Painted buttons and clickable rows derive from it. GUI thread.
#include <QWidget>
#include <functional>

class ClickArea : public QWidget {
 public:
  explicit ClickArea(std::function<void()> action = {}, QWidget* parent = nullptr);
  void setAction(std::function<void()> action) { action_ = std::move(action); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> action_;
  bool pressed_ = false;
};
