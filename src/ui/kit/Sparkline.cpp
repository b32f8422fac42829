/*
 * Draws a series of values as thin lines: setValues stores the series with its range and queues a
 * repaint, and each paint computes the lines afresh for the widget's current size, so a resize
 * needs no cached geometry dropped.
 */
#include "ui/kit/Sparkline.hpp"

#include <QPainter>

#include "ui/kit/KitShapes.hpp"
#include "uilogic/ResponseCurveGeometry.hpp"

Sparkline::Sparkline(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void Sparkline::setValues(std::vector<double> values, double lower, double upper) {
  values_ = std::move(values);
  lower_ = lower;
  upper_ = upper;
  update();
}

void Sparkline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  auto lines = SparklineGeometry::compute(values_, lower_, upper_, width(), height());
  p.setPen(QPen(context_.colour(D::ink, lines.flat ? kFlatOpacity : kLineOpacity), 1.0));
  p.setBrush(Qt::NoBrush);
  drawRuns(p, lines.runs);
}
