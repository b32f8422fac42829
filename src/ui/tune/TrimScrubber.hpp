#pragma once
// TrimScrubber: one channel's trim as "%+.1f dB", changed by dragging sideways (0.06 dB per
// point, 0.01 with Alt, always from the trim when the drag began), zeroed by a double click.
// It reads the trim from the store on every paint and keeps no copy; the store clamps. One
// accessible element, "Trim, out N", valued with the display and stepped by ±0.5. GUI thread.
#include <QWidget>
#include <string>

#include "ui/paint/PaintedHelp.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/RoleRowRules.hpp"

class ScrubAffordance;

class TrimScrubber final : public QWidget, public PaintedElements {
 public:
  static constexpr int kWidth = 62;
  static constexpr int kHeight = 24;

  TrimScrubber(UiContext& context, std::string device, int channel, QWidget* parent = nullptr);

  // The channel's trim now (0 when the channel is gone).
  double value() const;
  QString displayText() const;
  QColor displayColour() const;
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
  void setTrim(double trim);

  UiContext& context_;
  std::string device_;
  int channel_;
  ScrubAffordance* affordance_;
  RoleRowRules::ScrubDrag drag_{RoleRowRules::kTrimStepDB, RoleRowRules::kTrimFineStepDB};
  bool pressed_ = false;
  double startX_ = 0;
};
