#pragma once
// ReadoutScrubber: a number the user drags sideways to change (the delay and crossover
// scrubbers of the Tune inspector). The readout sits at the trailing edge of a 56 × 24 frame,
// which is the whole hit area, with the scrub affordance. A drag starts after one point of
// travel; every change asks for the value at the drag's start plus rate × the horizontal
// travel so far (the fine rate while Alt is held), so the result does not drift and Alt
// rescales the whole drag; vertical travel does nothing. A double click asks for the reset
// value. One accessible element, stepped from the value. The scrubber never clamps: the setter
// (the store) does. GUI thread.
#include <QFont>
#include <QWidget>
#include <functional>

#include "ui/paint/PaintedHelp.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/RoleRowRules.hpp"

class ScrubAffordance;

struct ReadoutScrubberSetup {
  double fontPoints = 11.5;
  double rate = 1;
  double fineRate = 0.1;
  double resetValue = 0;
  double accessibleStep = 1;
  QString help;
  std::function<double()> value;              // the value in force now
  std::function<void(double)> set;            // asks for a new value
  std::function<QString(double)> display;     // the readout
  std::function<QString()> accessibleName;
  std::function<QString(double)> accessibleValue;
};

class ReadoutScrubber : public QWidget, public PaintedElements {
 public:
  static constexpr int kWidth = 56;
  static constexpr int kHeight = 24;

  ReadoutScrubber(UiContext& context, ReadoutScrubberSetup setup, QWidget* parent = nullptr);

  double value() const { return setup_.value(); }
  QString displayText() const { return setup_.display(value()); }
  // True from a drag's first change to its end (the start value is held meanwhile).
  bool dragging() const { return drag_.active(); }

  std::vector<PaintedElement> accessibleElements() const override;
  QSize sizeHint() const override { return QSize(kWidth, kHeight); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QFont font() const;

  UiContext& context_;
  ReadoutScrubberSetup setup_;
  ScrubAffordance* affordance_;
  RoleRowRules::ScrubDrag drag_;
  bool pressed_ = false;
  QPointF start_;
};
