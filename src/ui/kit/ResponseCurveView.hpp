#pragma once
// ResponseCurveView: the small plot of one speaker's measured room response ("room") and the
// response its room correction should give ("corrected"), with a two-entry legend in the top
// trailing corner. No axes, ticks, grid or labels: a zero line at the reference level is its
// only guide. It draws only the values its host hands in (no store, no settings) on a
// transparent ground, and follows the appearance through the tokens. GUI thread.
#include <QWidget>
#include <vector>

#include "ui/kit/UiContext.hpp"

class ResponseCurveView final : public QWidget {
  Q_OBJECT
 public:
  struct Values {
    std::vector<double> freq;        // Hz, in drawing order
    std::vector<double> measured;    // dB at each frequency; exactly as many as freq
    std::vector<double> correction;  // dB of room correction; may be shorter (0 dB past its end)
    bool live = false;               // the array plays: the corrected curve in D.live
    Shade zeroColor{&D::ink, 0.10};  // what both hosts pass
    Shade rawColor{&D::ink, 0.32};
  };

  static constexpr double kLegendMargin = 4;
  static constexpr double kLegendSpacing = 8;
  static constexpr double kLegendIconGap = 4;
  static constexpr double kSwatchWidth = 8;
  static constexpr double kSwatchHeight = 2;
  static constexpr double kLegendFontSize = 8;

  explicit ResponseCurveView(UiContext& context, QWidget* parent = nullptr);

  // New values; repaints.
  void setValues(Values values);
  const Values& values() const { return values_; }

  // The legend's row (inside its 4-point margin), in the view's points.
  QRectF legendRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor correctedColour() const;

  UiContext& context_;
  Values values_;
};
