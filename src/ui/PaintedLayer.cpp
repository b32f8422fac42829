#include "ui/PaintedLayer.hpp"

#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// The smallest rectangle holding every pixel with some coverage (empty when none has any).
QRect paintedPixels(const QImage& image) {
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

PaintedLayer PaintedLayer::paint(const QRectF& area, double ratio, const std::function<void(QPainter&)>& paint,
                                 bool crop) {
  const QRect device(QPoint(int(std::floor(area.left() * ratio)), int(std::floor(area.top() * ratio))),
                     QPoint(int(std::ceil(area.right() * ratio)) - 1, int(std::ceil(area.bottom() * ratio)) - 1));
  PaintedLayer layer;
  if (device.isEmpty()) return layer;
  QImage image(device.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(ratio);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.translate(-QPointF(device.topLeft()) / ratio);
    paint(p);
  }
  QPoint topLeft = device.topLeft();
  if (crop) {
    const QRect used = paintedPixels(image);
    if (used.isEmpty()) return layer;
    image = image.copy(used);
    image.setDevicePixelRatio(ratio);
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
