#pragma once
// ModeSwitcher: the three-segment control that chooses the console's mode (Listen, Tune,
// Engineer) through a binding. The selected segment sits on a D.raised capsule that moves to a
// new selection with a spring (0.3 s, 0.8); the whole capsule of a segment takes its click. It
// keeps no state: the owner calls sync() when the bound mode changed elsewhere. GUI thread.
#include <QWidget>
#include <vector>

#include "model/ConsoleMode.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/SharedControls.hpp"

class ModeSegment;

class ModeSwitcher final : public QWidget {
 public:
  ModeSwitcher(UiContext& context, Binding<ConsoleMode> mode, QWidget* parent = nullptr);

  ConsoleMode mode() const { return mode_.get(); }
  // The segments, in the modes' order.
  const std::vector<ModeSegment*>& segments() const { return segments_; }
  // The index of the segment the highlight is drawn at (while the spring runs: between two).
  double highlightPosition() const;
  void sync();
  void choose(ConsoleMode mode);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  Binding<ConsoleMode> mode_;
  std::vector<ModeSegment*> segments_;
  AnimatedValue highlight_;
  TransitionFrames frames_;
};

// One segment: the symbol and the title; selected when its mode is the bound one.
class ModeSegment final : public QWidget {
 public:
  ModeSegment(UiContext& context, ModeSwitcher& owner, ConsoleMode mode, QString symbol, QString title);
  ConsoleMode mode() const { return mode_; }
  const QString& title() const { return title_; }
  bool selected() const { return owner_.mode() == mode_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  ModeSwitcher& owner_;
  ConsoleMode mode_;
  QString symbol_;
  QString title_;
  ClickGesture click_;
};
