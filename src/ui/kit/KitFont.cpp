/*
 * Converts between the design's points, which are logical pixels, and Qt's point sizes, which
 * count 72 to the inch. kitFont applies the conversion and kitPoints reverses it, both through
 * kitLogicalDpi, so a size survives the round trip while the DPI stays the same.
 */
#include "ui/kit/KitFont.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

QString kitSansFamily() { return QStringLiteral("Inter"); }
QString kitMonoFamily() { return QStringLiteral("DejaVu Sans Mono"); }

double kitLogicalDpi() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->logicalDotsPerInchY();
  }
  return 96.0;
}

QFont kitFont(double points, FontWeight weight, bool monospaced, double tracking) {
  QFont font(monospaced ? kitMonoFamily() : kitSansFamily());
  font.setStyleHint(monospaced ? QFont::Monospace : QFont::SansSerif);
  // At 96 DPI, 12.5 design points become 9.375 Qt points, which come out 12.5 pixels high.
  font.setPointSizeF(points * 72.0 / kitLogicalDpi());
  switch (weight) {
    case FontWeight::regular: font.setWeight(QFont::Normal); break;
    case FontWeight::medium: font.setWeight(QFont::Medium); break;
    case FontWeight::semibold: font.setWeight(QFont::DemiBold); break;
    case FontWeight::bold: font.setWeight(QFont::Bold); break;
  }
  if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  return font;
}

double kitPoints(const QFont& font) {
  // Qt reports -1 here for a font sized in pixels; its pixel size is then already the answer.
  if (font.pointSizeF() > 0) return font.pointSizeF() * kitLogicalDpi() / 72.0;
  return font.pixelSize();
}

// Weights between the named steps round down: 550 reads as medium.
FontWeight kitWeight(const QFont& font) {
  int w = font.weight();
  if (w >= QFont::Bold) return FontWeight::bold;
  if (w >= QFont::DemiBold) return FontWeight::semibold;
  if (w >= QFont::Medium) return FontWeight::medium;
  return FontWeight::regular;
}

bool kitIsMonospaced(const QFont& font) { return font.family() == kitMonoFamily(); }

double kitTextHeight(double points, bool monospaced, FontWeight weight) {
  return QFontMetricsF(kitFont(points, weight, monospaced)).height();
}
