/*
 * Paints two curves and their legend from one stored set of values. Each paint computes the points
 * afresh for the widget's current size and resolves the colours for the current appearance, so
 * neither is cached. The legend is drawn even when the geometry reports nothing to draw.
 */
#include "ui/kit/ResponseCurveView.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "uilogic/ResponseCurveGeometry.hpp"

namespace {

constexpr double kCorrectedOpacity = 0.9;
constexpr double kIdleCorrectedOpacity = 0.55;

QFont legendFont() { return kitFont(ResponseCurveView::kLegendFontSize, FontWeight::regular, true); }

}  // namespace

ResponseCurveView::ResponseCurveView(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

void ResponseCurveView::setValues(Values values) {
  values_ = std::move(values);
  update();
}

QColor ResponseCurveView::correctedColour() const {
  // Shared by the curve and its legend swatch, so both change together when playback starts or
  // stops.
  return values_.live ? context_.colour(D::live) : context_.colour(D::ink, kIdleCorrectedOpacity);
}

QRectF ResponseCurveView::legendRect() const {
  QFontMetricsF metrics(legendFont());
  double width = 0;
  for (const QString& title : {tr("room"), tr("corrected")}) {
    // The width is still 0 at the first entry, so the spacing falls only between entries. The
    // total is 2 × (8 + 4) + 8 = 32 plus both titles.
    if (width > 0) width += kLegendSpacing;
    width += kSwatchWidth + kLegendIconGap + metrics.horizontalAdvance(title);
  }
  double height = std::max(metrics.height(), kSwatchHeight);
  // Measured from the right edge, so longer translated titles extend the row to the left.
  return QRectF(this->width() - kLegendMargin - width, kLegendMargin, width, height);
}

void ResponseCurveView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double w = width(), h = height();
  const Appearance look = context_.currentAppearance();

  auto plot = ResponseCurveGeometry::compute(values_.freq, values_.measured, values_.correction, w, h);
  if (plot.drawn) {
    // The saved state confines the clip to the curves and keeps it off the legend.
    p.save();
    p.setClipRect(rect());  // points above 16 kHz lie beyond the right edge
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(values_.zeroColor.resolve(look), 1.0));
    p.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
    p.setPen(QPen(values_.rawColor.resolve(look), 1.0));
    drawRuns(p, plot.measured);
    QColor corrected = correctedColour();
    // Multiplies the alpha the colour already has: an idle 0.55 over opaque ink is drawn at about
    // 0.5.
    corrected.setAlphaF(corrected.alphaF() * float(kCorrectedOpacity));
    p.setPen(QPen(corrected, 1.5));
    drawRuns(p, plot.corrected);
    p.restore();
  }

  // Legend: "room" then "corrected", each a swatch then its title.
  QRectF row = legendRect();
  QFont font = legendFont();
  QFontMetricsF metrics(font);
  p.setFont(font);
  double x = row.left();
  const double mid = row.center().y();
  const std::pair<QString, QColor> items[] = {{tr("room"), values_.rawColor.resolve(look)},
                                              {tr("corrected"), correctedColour()}};
  // Must step through the same titles, gaps and font as legendRect(), or the row would not end at
  // the margin.
  for (const auto& [title, colour] : items) {
    p.fillRect(QRectF(x, mid - kSwatchHeight / 2, kSwatchWidth, kSwatchHeight), colour);
    x += kSwatchWidth + kLegendIconGap;
    double advance = metrics.horizontalAdvance(title);
    p.setPen(context_.colour(D::ink3));
    // The extra point keeps rounding from clipping the title's last letter.
    p.drawText(QRectF(x, row.top(), advance + 1, row.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
    x += advance + kLegendSpacing;
  }
}
