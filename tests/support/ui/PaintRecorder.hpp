#pragma once
// PaintRecorder: a paint device that records what is painted on it instead of pixels. Widgets
// render into it (QWidget::render), and tests assert what a view paints ("'speaker lost' in
// D.alert", "a 13 × 13 square filled D.live") without depending on font rasterisation.
//
// It records text runs (string, size in the design's points, weight, sans or monospaced, pen
// colour), filled and stroked shapes (bounding rectangle and points in device coordinates,
// brush or pen colour with gradient stops, line width and dash pattern), clips, and images
// (target rectangle, smooth scaling on or off), each with the widget that painted it. The
// painter's opacity is folded into colours.
#include <QColor>
#include <QGradient>
#include <QPaintDevice>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QVector>
#include <memory>
#include <vector>

#include "ui/kit/KitFont.hpp"

class QWidget;

struct PaintRecord {
  enum class Kind { text, fill, stroke, clip, image };
  Kind kind = Kind::fill;
  QRectF rect;
  QPolygonF points;  // polygons, polylines and lines as drawn (empty for curves and text)
  QColor colour;
  QGradientStops stops;  // a gradient's stops (colour is then invalid)
  double lineWidth = 0;
  QVector<qreal> dashes;  // empty for a solid pen
  QString text;
  double points_ = 0;  // text size in points
  FontWeight weight = FontWeight::regular;
  bool monospaced = false;
  bool smooth = false;  // images: smooth scaling on
  const QWidget* widget = nullptr;  // the widget whose painting made the record (none: not a widget)
  // Text runs: the bounds of the clip the painter had set when the run was drawn, in device
  // coordinates (null: no clip of the painter's own; a widget's frame is not counted).
  QRectF clip;
};

class PaintRecorder final : public QPaintDevice {
 public:
  explicit PaintRecorder(QSize size, double devicePixelRatio = 1.0);
  ~PaintRecorder() override;

  // Renders the widget (resized to size when given) into a fresh recorder of that pixel ratio.
  static std::unique_ptr<PaintRecorder> record(QWidget& widget, QSize size = {}, double devicePixelRatio = 1.0);

  QPaintEngine* paintEngine() const override;
  const std::vector<PaintRecord>& records() const { return records_; }
  std::vector<PaintRecord> of(PaintRecord::Kind kind) const;
  // The text runs joined in painting order.
  std::vector<QString> texts() const;
  // The first text run equal to text, or null.
  const PaintRecord* findText(const QString& text) const;
  // The text runs cut mid-word by the box they were drawn into: wider than the clip their painter
  // set, by more than slack on either side (a run wholly outside its clip is not seen, and not
  // counted). A text that does not fit its box should end in an ellipsis instead.
  std::vector<const PaintRecord*> cutTexts(double slack = 1.0) const;

 protected:
  int metric(PaintDeviceMetric metric) const override;

 private:
  friend class RecorderEngine;
  QSize size_;
  double ratio_;
  std::vector<PaintRecord> records_;
  std::unique_ptr<QPaintEngine> engine_;
};
