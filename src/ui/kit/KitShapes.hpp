#pragma once
// The kit's shapes. "Continuous corners" are ordinary rounded rectangles; a capsule is a
// rounded rectangle whose radius is half its height. A shadow given as (colour, radius,
// offset) is drawn from a blurred image made once per size and kept, never blurred while
// painting. The kept images are bounded in bytes, the least recently drawn let go first. GUI
// thread.
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <vector>

#include "ui/kit/ImageCache.hpp"
#include "uilogic/PlotLines.hpp"

class QPainter;

// The colour a fraction t (limited to 0 … 1) of the way from `from` to `to`, alpha included.
QColor blend(const QColor& from, const QColor& to, double t);

QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

struct Shadow {
  QColor colour;
  double radius = 0;
  QPointF offset;
};

// Draws the shadow of a rounded rectangle (corner radius `corner`) under where it will be
// filled. The blurred image comes from a cache keyed on size, corner, radius and colour.
void drawShadow(QPainter& painter, const QRectF& rect, double corner, const Shadow& shadow);

// The cached blurred image (device-independent pixels, margin of 2 × radius on every side).
QImage shadowImage(QSizeF size, double corner, const Shadow& shadow, double devicePixelRatio);

// The shadows' budget in bytes, counted at one device pixel per point (a screen of ratio 2 holds
// four times the bytes). A window shows at most the floating glass's shadow (about 1.1 MB), the
// format card's (1.2 MB) and a toast's (0.4 MB at its widest) at once; the rest holds recent toast
// sizes, so a toast shown again is not blurred again.
inline constexpr qsizetype kShadowCacheBudget = 4 * 1024 * 1024;
// The kept shadows.
ImageCache& shadowCache();

// Strokes each run as one open polyline with the painter's pen (the small plots).
void drawRuns(QPainter& painter, const std::vector<Polyline>& runs);
