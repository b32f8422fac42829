/*
 * Keeps painting as images that can be drawn again, with a faster path where pixels are opaque.
 * PaintedLayer::paint() renders a callback into a transparent image aligned to the device pixel
 * grid, cropped on request. keepOpaqueCopy() records the longest opaque run of each pixel row and
 * keeps an RGB32 copy; draw() with a part uses that copy for rows the runs cover and blends the
 * image elsewhere. The copy and its runs describe the image as it was then, so a changed image
 * needs them made again. The free functions at the end handle enlargement by whole factors.
 */
#include "ui/paint/PaintedLayer.hpp"

#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {

// The smallest rectangle holding every pixel with some coverage (empty when none has any).
QRect paintedPixels(const QImage& image) {
  // Starts inside out, so the first painted row sets all four edges. If none is found, bottom is
  // still -1 and the result is empty.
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
  // Pixels divided by the ratio give painter units: 200 pixels at ratio 2 cover 100 units.
  return QRectF(origin, QSizeF(image.width() / ratio, image.height() / ratio));
}

void PaintedLayer::draw(QPainter& painter) const {
  if (!image.isNull()) painter.drawImage(bounds(), image);
}

// Expects a painter already clipped to part: when all its rows are opaque the copy is drawn
// without setting a clip, and it would overwrite whatever lies beyond. The split path changes the
// clip and ends by setting it to part again.
void PaintedLayer::draw(QPainter& painter, const QRect& part) const {
  if (image.isNull() || part.isEmpty()) return;
  const QRectF at = bounds();
  // The copy has no alpha, so it can stand in for the image just where plain source-over at full
  // opacity would replace the pixels beneath. Smooth scaling mixes neighbouring pixels and is left
  // to the image.
  if (opaque.isNull() || painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
      painter.testRenderHint(QPainter::SmoothPixmapTransform)) {
    painter.drawImage(at, image);
    return;
  }
  const QTransform m = painter.combinedTransform();
  auto whole = [](double v) { return v == std::round(v); };
  // Requires an equal whole scale of at least 1 and whole offsets, with no rotation or shear, so
  // that the integer clip edges below fall on device pixel edges and the strips meet without a
  // seam.
  if (m.type() > QTransform::TxScale || m.m11() != m.m22() || m.m11() < 1 || !whole(m.m11()) || !whole(m.dx()) ||
      !whole(m.dy())) {
    painter.drawImage(at, image);
    return;
  }
  const auto rows = opaqueRows(part);
  if (!rows) {
    painter.drawImage(at, image);
    return;
  }
  const auto [first, last] = *rows;
  if (first == part.top() && last == part.bottom()) {
    painter.drawImage(at, opaque);
    return;
  }
  // Three strips that don't overlap: for part rows 0 to 99 with opaque rows 8 to 91, the image is
  // blended into 0 to 7 and 92 to 99 and the copy fills the 84 rows between. An overlap would
  // blend translucent pixels twice.
  if (first > part.top()) {
    painter.setClipRect(QRect(part.left(), part.top(), part.width(), first - part.top()));
    painter.drawImage(at, image);
  }
  painter.setClipRect(QRect(part.left(), first, part.width(), last - first + 1));
  painter.drawImage(at, opaque);
  if (last < part.bottom()) {
    painter.setClipRect(QRect(part.left(), last + 1, part.width(), part.bottom() - last));
    painter.drawImage(at, image);
  }
  painter.setClipRect(part);
}

std::optional<std::pair<int, int>> PaintedLayer::opaqueRows(const QRect& part) const {
  if (opaque.isNull() || part.isEmpty()) return std::nullopt;
  // Which of the part's rows (in the painter's coordinates) lie on opaque pixels: the layer's
  // pixels under them, one more on every side (beyond its edges the layer draws nothing either
  // way).
  const double ratio = image.devicePixelRatio();
  // The right and bottom bounds are exclusive here. With origin 0 and ratio 2, painter row 10
  // covers pixel rows 20 and 21, and the extra margin makes it 19 to 22.
  const int left = std::max(0, int(std::floor((part.left() - origin.x()) * ratio)) - 1);
  const int right = std::min(image.width(), int(std::ceil((part.left() + part.width() - origin.x()) * ratio)) + 1);
  const int height = image.height();
  auto opaqueRow = [&](int y) {
    const int top = std::max(0, int(std::floor((y - origin.y()) * ratio)) - 1);
    const int bottom = std::min(height, int(std::ceil((y + 1 - origin.y()) * ratio)) + 1);
    if (top >= bottom || left >= right) return false;
    for (int r = top; r < bottom; ++r) {
      // The run must cover the whole width from left to right; a single gap rejects the painter
      // row.
      if (opaqueRuns[std::size_t(r)].first > left || right > opaqueRuns[std::size_t(r)].second) return false;
    }
    return true;
  };
  // The opaque rows from the part's middle row up and down (a stage's rounded corners leave
  // its top and bottom rows only partly opaque).
  const int middle = part.top() + part.height() / 2;
  // The search grows from the middle, so a part whose middle row isn't opaque gets no fast path,
  // even if other rows would qualify.
  if (!opaqueRow(middle)) return std::nullopt;
  int first = middle, last = middle;
  while (first > part.top() && opaqueRow(first - 1)) --first;
  while (last < part.bottom() && opaqueRow(last + 1)) ++last;
  return std::pair(first, last);
}

bool PaintedLayer::opaqueOver(const QRect& pixels) const {
  // Takes image pixels, not painter units. Unlike opaqueRows() it adds no margin, and a rectangle
  // reaching past the image is refused.
  if (opaque.isNull() || !image.rect().contains(pixels)) return false;
  for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
    const auto [first, end] = opaqueRuns[std::size_t(y)];
    // The run's end is exclusive while right() is inclusive: a run of 0 to 100 covers right() up
    // to 99.
    if (first > pixels.left() || end <= pixels.right()) return false;
  }
  return true;
}

void PaintedLayer::keepOpaqueCopy() {
  // Set before the outcome is known, so it also holds when no opaque pixel is found and the copy
  // stays null.
  opaqueKept = true;
  opaque = QImage();
  opaqueRuns.assign(std::size_t(std::max(0, image.height())), {0, 0});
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
      if (x - first > best) {
        best = x - first;
        bestFirst = first;
      }
    }
    // Stored as first and exclusive end; a row without opaque pixels gets an empty run at 0.
    // Shorter runs in the row are dropped, so those pixels are blended as usual.
    opaqueRuns[std::size_t(y)] = {bestFirst, bestFirst + best};
    any = any || best > 0;
  }
  if (!any) {
    opaqueRuns.clear();
    return;
  }
  opaque = image.convertToFormat(QImage::Format_RGB32);
  opaque.setDevicePixelRatio(image.devicePixelRatio());
  keepDifferingRuns();
}

void PaintedLayer::keepDifferingRuns() {
  differingRuns.clear();
  runStarts.clear();
  // The fill: the colour of most pixels of a sample grid.
  std::unordered_map<QRgb, int> counts;
  for (int y = 0; y < opaque.height(); y += 7) {
    const auto* row = reinterpret_cast<const QRgb*>(opaque.constScanLine(y));
    for (int x = 0; x < opaque.width(); x += 7) ++counts[row[x]];
  }
  if (counts.empty()) return;
  // The sample decides how many runs there are, not whether they are right: the comparison below
  // visits each pixel against whichever colour was chosen.
  fill = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  // Runs closer than this many pixels are kept as one (a copy per run costs more than a few pixels).
  constexpr int kJoin = 8;
  runStarts.reserve(std::size_t(opaque.height()) + 1);
  for (int y = 0; y < opaque.height(); ++y) {
    // Row y owns the runs from runStarts[y] up to runStarts[y + 1]; the entry added after the loop
    // closes the last row.
    runStarts.push_back(int(differingRuns.size()));
    const auto* row = reinterpret_cast<const QRgb*>(opaque.constScanLine(y));
    for (int x = 0; x < opaque.width();) {
      if (row[x] == fill) {
        ++x;
        continue;
      }
      const int first = x;
      while (x < opaque.width() && row[x] != fill) ++x;
      // The runStarts check stops a run from joining one in the row above. Within a row, runs 3 to
      // 10 and 15 to 20 are 5 apart and become 3 to 20, taking in some fill pixels; a gap of
      // exactly 8 keeps them apart.
      if (!differingRuns.empty() && runStarts.back() < int(differingRuns.size()) && first - differingRuns.back().second < kJoin) {
        differingRuns.back().second = x;
      } else {
        differingRuns.emplace_back(first, x);
      }
    }
  }
  runStarts.push_back(int(differingRuns.size()));
}

PaintedLayer PaintedLayer::paint(const QRectF& area, double ratio, const std::function<void(QPainter&)>& paint,
                                 bool crop) {
  // Grown outwards to whole device pixels. The corner is inclusive, hence the -1: from 0.3 to 10.3
  // at ratio 2 is 0.6 to 20.6, giving pixels 0 to 20.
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
    // Lets the callback paint in the area's own coordinates, while the grid's top left pixel lands
    // at the image's corner.
    p.translate(-QPointF(device.topLeft()) / ratio);
    paint(p);
  }
  QPoint topLeft = device.topLeft();
  if (crop) {
    const QRect used = paintedPixels(image);
    // Cropping a painting that left no coverage gives a null layer, which draws nothing.
    if (used.isEmpty()) return layer;
    image = image.copy(used);
    image.setDevicePixelRatio(ratio);
    topLeft += used.topLeft();
  }
  // Taken after the crop, so its rows match the kept image, and before the image is moved away.
  if (crop) layer.ink = inkRows(image);
  layer.image = std::move(image);
  layer.origin = QPointF(topLeft) / ratio;
  return layer;
}

PaintedLayer PaintedLayer::magnified(int factor) const {
  PaintedLayer layer;
  // The opaque copy isn't carried over; the new layer draws by blending until keepOpaqueCopy() is
  // run on it.
  layer.image = magnifiedImage(image, factor);
  layer.origin = origin;
  layer.ink = factor > 1 ? magnifiedInk(ink, factor) : ink;
  return layer;
}

QImage magnifiedImage(const QImage& image, int factor) {
  if (factor <= 1 || image.isNull()) return image;
  const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage out(source.width() * factor, source.height() * factor, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < source.height(); ++y) {
    const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    auto* to = reinterpret_cast<QRgb*>(out.scanLine(y * factor));
    for (int x = 0; x < source.width(); ++x) std::fill_n(to + x * factor, factor, from[x]);
    // The first enlarged row is copied down, so each source pixel becomes a block of factor by
    // factor equal pixels.
    for (int k = 1; k < factor; ++k) std::copy_n(to, out.width(), reinterpret_cast<QRgb*>(out.scanLine(y * factor + k)));
  }
  // Raising the ratio with the size keeps the layer's bounds: 100 pixels at ratio 2 and 300 at
  // ratio 6 both cover 50 units.
  out.setDevicePixelRatio(image.devicePixelRatio() * factor);
  return out;
}

int magnification(const QPainter& painter, double ratio) {
  const QTransform m = painter.combinedTransform();
  if (m.type() > QTransform::TxScale || m.m11() != m.m22() || ratio <= 0) return 1;
  auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-9; };
  // The painter's scale beyond the device's own: 4 at ratio 2 gives 2, while 3 at ratio 2 gives
  // 1.5 and is answered with 1, no magnification. The small tolerance absorbs rounding in the
  // division.
  const double factor = m.m11() / ratio;
  if (!whole(factor) || factor < 2 || !whole(m.dx()) || !whole(m.dy())) return 1;
  return int(std::round(factor));
}

bool paintsPixels(const QPainter& painter) {
  const QPaintEngine* engine = painter.paintEngine();
  // A painter that isn't active has no engine and counts as not painting pixels.
  return engine && engine->type() == QPaintEngine::Raster;
}
