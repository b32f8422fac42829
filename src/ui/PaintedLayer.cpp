/*
 * Keeps a painting as an image aligned to whole device pixels, so that later draws copy it instead
 * of painting again. paint() makes the layer; keepOpaqueCopy() can then add a copy without alpha
 * and the opaque span of each row. Drawing with a part uses that copy when the spans cover the
 * part, and the image itself otherwise.
 */
#include "ui/PaintedLayer.hpp"

#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// The smallest rectangle holding every pixel with some coverage (empty when none has any).
QRect paintedPixels(const QImage& image) {
  // The bounds start inverted, and bottom stays -1 when no row has a covered pixel.
  int top = image.height(), bottom = -1, left = image.width(), right = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(row[x]) == 0) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first < 0) continue;
    top = std::min(top, y);
    bottom = y;
    left = std::min(left, first);
    right = std::max(right, last);
  }
  if (bottom < 0) return {};
  // Both corners are inclusive: left 3 and right 5 make a width of 3.
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

QRectF PaintedLayer::bounds() const {
  if (image.isNull()) return {};
  const double ratio = image.devicePixelRatio();
  return QRectF(origin, QSizeF(image.width() / ratio, image.height() / ratio));
}

void PaintedLayer::draw(QPainter& painter) const {
  if (!image.isNull()) painter.drawImage(bounds(), image);
}

// The whole layer is drawn either way and part just selects the source, so the painter must
// already be clipped to part. Outside it the opaque copy would show translucent pixels as solid.
void PaintedLayer::draw(QPainter& painter, const QRect& part) const {
  if (image.isNull()) return;
  const QImage* source = &image;
  if (!opaque.isNull() && painter.opacity() == 1.0 && painter.compositionMode() == QPainter::CompositionMode_SourceOver &&
      !painter.testRenderHint(QPainter::SmoothPixmapTransform)) {
    const QTransform m = painter.combinedTransform();
    auto whole = [](double v) { return v == std::round(v); };
    // Accepts a uniform whole-number scale and whole offsets, where layer pixels land on whole
    // device pixels. A scale of 1.5 or an offset of 10.5 falls back to the image.
    if (m.type() <= QTransform::TxScale && m.m11() == m.m22() && m.m11() >= 1 && whole(m.m11()) && whole(m.dx()) &&
        whole(m.dy())) {
      // The layer's pixels under part, one more on every side.
      const double ratio = image.devicePixelRatio();
      // With origin 0 and ratio 2, a part from 10 to 30 gives left 19 and right 61, right being
      // exclusive. A part touching the layer's left edge gives -1, which no span covers, so the
      // image is drawn.
      const int left = int(std::floor((part.left() - origin.x()) * ratio)) - 1;
      const int right = int(std::ceil((part.left() + part.width() - origin.x()) * ratio)) + 1;
      const int top = int(std::floor((part.top() - origin.y()) * ratio)) - 1;
      const int bottom = int(std::ceil((part.top() + part.height() - origin.y()) * ratio)) + 1;
      bool inside = top >= 0 && bottom <= int(opaqueRows.size());
      for (int y = top; inside && y < bottom; ++y) {
        inside = opaqueRows[std::size_t(y)].first <= left && right <= opaqueRows[std::size_t(y)].second;
      }
      if (inside) source = &opaque;
    }
  }
  painter.drawImage(bounds(), *source);
}

void PaintedLayer::keepOpaqueCopy() {
  opaque = QImage();
  opaqueRows.assign(std::size_t(std::max(0, image.height())), {0, 0});
  bool any = false;
  for (int y = 0; y < image.height(); ++y) {
    // The longest run of opaque pixels in the row.
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int best = 0, bestFirst = 0;
    for (int x = 0; x < image.width();) {
      if (qAlpha(row[x]) != 255) {
        ++x;
        continue;
      }
      const int first = x;
      while (x < image.width() && qAlpha(row[x]) == 255) ++x;
      // Of equally long runs the first is kept. Opaque pixels at 2 to 5 and 8 to 9 give the
      // half-open span 2, 6; the shorter run is simply not used.
      if (x - first > best) {
        best = x - first;
        bestFirst = first;
      }
    }
    opaqueRows[std::size_t(y)] = {bestFirst, bestFirst + best};
    any = any || best > 0;
  }
  if (!any) {
    opaqueRows.clear();
    return;
  }
  opaque = image.convertToFormat(QImage::Format_RGB32);
  opaque.setDevicePixelRatio(image.devicePixelRatio());
}

PaintedLayer PaintedLayer::paint(const QRectF& area, double ratio, const std::function<void(QPainter&)>& paint,
                                 bool crop) {
  // Rounds outwards to whole pixels; the -1 is there because the second corner is inclusive. At
  // ratio 2, edges 0.3 and 10.3 become pixels 0 to 20.
  const QRect device(QPoint(int(std::floor(area.left() * ratio)), int(std::floor(area.top() * ratio))),
                     QPoint(int(std::ceil(area.right() * ratio)) - 1, int(std::ceil(area.bottom() * ratio)) - 1));
  PaintedLayer layer;
  if (device.isEmpty()) return layer;
  QImage image(device.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(ratio);
  {
    // This painter ends with its block, before the image is scanned, copied or moved.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Lets the callback draw in the same coordinates as area.
    p.translate(-QPointF(device.topLeft()) / ratio);
    paint(p);
  }
  QPoint topLeft = device.topLeft();
  if (crop) {
    const QRect used = paintedPixels(image);
    if (used.isEmpty()) return layer;
    image = image.copy(used);
    image.setDevicePixelRatio(ratio);
    // The crop's offset is added in device pixels, so the remaining pixels keep their place.
    topLeft += used.topLeft();
  }
  layer.image = std::move(image);
  layer.origin = QPointF(topLeft) / ratio;
  return layer;
}

bool paintsPixels(const QPainter& painter) {
  const QPaintEngine* engine = painter.paintEngine();
  return engine && engine->type() == QPaintEngine::Raster;
}
