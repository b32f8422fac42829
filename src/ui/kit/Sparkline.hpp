#pragma once
// Sparkline: a small line chart of values (oldest first) on a fixed range: one thin polyline,
// values outside the range held on the top or bottom edge, and a faint middle line when there
// are fewer than two values. No axes, labels, fills or markers; transparent ground; follows the
// appearance through the tokens. It draws only what its host hands in. GUI thread.
#include <QWidget>
#include <vector>

#include "ui/kit/UiContext.hpp"

class Sparkline final : public QWidget {
 public:
  static constexpr double kLineOpacity = 0.5;
  static constexpr double kFlatOpacity = 0.15;

  explicit Sparkline(UiContext& context, QWidget* parent = nullptr);

  // New values and range (lower < upper; its users pass −12 … 0 and −8 … +8); repaints.
  void setValues(std::vector<double> values, double lower, double upper);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  std::vector<double> values_;
  double lower_ = 0, upper_ = 1;
};
