/*
 * Builds rounded paths and colour mixes, and paints shadows from cached images. drawShadow asks
 * shadowImage for a picture of the right size; on a miss that fills a black shape, blurs its
 * alpha, tints it and stores it. Positions and offsets stay out of the cached image, so one
 * picture serves equal shapes anywhere.
 */
#include "ui/kit/KitShapes.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {


// One pass of a box blur over the alpha of a premultiplied image, along one axis.
void boxBlur(QImage& image, int radius, bool horizontal) {
  if (radius <= 0) return;
  const int w = image.width(), h = image.height();
  const int lines = horizontal ? h : w, length = horizontal ? w : h;
  std::vector<int> alpha(static_cast<size_t>(length));
  for (int line = 0; line < lines; ++line) {
    auto at = [&](int i) -> QRgb& {
      return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(line))[i] : reinterpret_cast<QRgb*>(image.scanLine(i))[line];
    };
    // The line is copied first, because the loop below overwrites pixels that the sliding window
    // still has to subtract.
    for (int i = 0; i < length; ++i) alpha[size_t(i)] = qAlpha(at(i));
    int sum = 0;
    const int window = 2 * radius + 1;
    // Positions beyond the ends repeat the edge pixel, so the window always holds 2 * radius + 1
    // values.
    for (int i = -radius; i <= radius; ++i) sum += alpha[size_t(std::clamp(i, 0, length - 1))];
    for (int i = 0; i < length; ++i) {
      const int a = sum / window;
      at(i) = qRgba(0, 0, 0, a);
      // Slides the window by one, so the cost does not grow with the radius. With radius 1, going
      // from i = 5 to 6 adds alpha[7] and drops alpha[4].
      sum += alpha[size_t(std::min(i + radius + 1, length - 1))] - alpha[size_t(std::max(i - radius, 0))];
    }
  }
}

}  // namespace

QColor blend(const QColor& from, const QColor& to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](float a, float b) { return float(a + (b - a) * t); };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                          mix(from.alphaF(), to.alphaF()));
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

QPainterPath capsule(const QRectF& rect) { return roundedRect(rect, rect.height() / 2.0); }

ImageCache& shadowCache() {
  static ImageCache cache(kShadowCacheBudget);
  return cache;
}

QImage shadowImage(QSizeF size, double corner, const Shadow& shadow, double devicePixelRatio) {
  ImageCache& cache = shadowCache();
  // Holds each input that changes the pixels. The shadow's offset is absent because drawShadow
  // applies it when placing the image.
  const QString key = QStringLiteral("%1x%2/%3/%4/%5/%6")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(corner)
                          .arg(shadow.radius)
                          .arg(shadow.colour.rgba())
                          .arg(devicePixelRatio);
  if (auto kept = cache.find(key)) return *kept;

  const double margin = 2 * shadow.radius;
  const QSize pixels((QSizeF(size.width() + 2 * margin, size.height() + 2 * margin) * devicePixelRatio).toSize());
  QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
  mask.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the blur writes to the same pixels directly.
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.scale(devicePixelRatio, devicePixelRatio);
    p.fillPath(roundedRect(QRectF(QPointF(margin, margin), size), corner), Qt::black);
  }
  // Three box passes approximate a gaussian of the given radius.
  const int box = std::max(0, int(std::lround(shadow.radius * devicePixelRatio / 3.0)));
  for (int pass = 0; pass < 3; ++pass) {
    boxBlur(mask, box, true);
    boxBlur(mask, box, false);
  }
  QImage tinted(pixels, QImage::Format_ARGB32_Premultiplied);
  tinted.fill(Qt::transparent);
  {
    QPainter p(&tinted);
    p.drawImage(0, 0, mask);
    // SourceIn keeps the mask's alpha, scaled by the colour's own, and replaces the black with the
    // shadow colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), shadow.colour);
  }
  // Set only after painting, which worked in device pixels; set earlier, it would scale the mask
  // as it was drawn.
  tinted.setDevicePixelRatio(devicePixelRatio);
  // Counted at one device pixel per point, so a screen of a higher ratio keeps as many shadows.
  const double perPoint = std::max(1.0, devicePixelRatio * devicePixelRatio);
  // At ratio 2 an image counts for a quarter of its bytes.
  cache.insert(key, tinted, qsizetype(double(tinted.sizeInBytes()) / perPoint));
  return tinted;
}

void drawShadow(QPainter& painter, const QRectF& rect, double corner, const Shadow& shadow) {
  if (shadow.colour.alpha() == 0) return;
  const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  QImage image = shadowImage(rect.size(), corner, shadow, ratio);
  const double margin = 2 * shadow.radius;
  // The image includes its blur margin, so it starts that far up and left of the rectangle.
  painter.drawImage(rect.topLeft() + shadow.offset - QPointF(margin, margin), image);
}

void drawRuns(QPainter& painter, const std::vector<Polyline>& runs) {
  for (const auto& run : runs) {
    QPolygonF line;
    for (const auto& pt : run) line << QPointF(pt.x, pt.y);
    painter.drawPolyline(line);
  }
}
