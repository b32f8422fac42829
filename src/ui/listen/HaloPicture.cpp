#include "ui/listen/HaloPicture.hpp"

#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "ui/paint/PaintedLayer.hpp"
#include "uilogic/StageRules.hpp"

namespace {

// Antialiasing colours pixels that only touch a shape's edge, and the gradient's table reaches a
// little past its last stop: the shapes are widened by this many device pixels either way.
constexpr double kHaloEdge = 1.5;
// The pictures' bands, in device pixels: taller bands are fewer pieces, shorter ones skip more
// of the clear corners.
constexpr int kPictureBand = 16;
constexpr int kPictureHole = 16;
// The stage area's bands, in points. A region pays per rectangle (each is clipped and painted
// over on its own, and filling a region under a widget clips every rectangle against all the
// others): bands of 16 points cost less than shorter ones that skip more of the discs' corners.
constexpr int kAreaBand = 16;
constexpr int kAreaHole = 6;

}  // namespace

void appendHaloSpans(const HaloDisc& s, int top, int bottom, int minHole, std::vector<QRect>& out) {
  if (bottom <= top || s.outer <= 0) return;
  // The nearest and farthest distance from the centre to the band's rows.
  const double above = s.cy - top, below = bottom - s.cy;
  const double nearest = (above >= 0 && below >= 0) ? 0.0 : std::min(std::abs(above), std::abs(below));
  const double farthest = std::max(std::abs(above), std::abs(below));
  if (nearest >= s.outer) return;
  const double reach = std::sqrt(s.outer * s.outer - nearest * nearest);
  const int left = int(std::floor(s.cx - reach)), right = int(std::ceil(s.cx + reach));
  if (s.inner > farthest) {
    // The columns whose pixels lie inside the inner circle in every row of the band.
    const double hole = std::sqrt(s.inner * s.inner - farthest * farthest);
    const int from = int(std::ceil(s.cx - hole)), to = int(std::floor(s.cx + hole));
    if (to - from >= minHole && from > left && to < right) {
      out.emplace_back(QPoint(left, top), QPoint(from - 1, bottom - 1));
      out.emplace_back(QPoint(to, top), QPoint(right - 1, bottom - 1));
      return;
    }
  }
  out.emplace_back(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

int haloSide(int step, double ratio) { return int(std::ceil(StageRules::haloDiameter(step / 100.0) * ratio)); }

HaloDisc haloShape(Halo kind, int step, double ratio) {
  const double px = haloSide(step, ratio);
  HaloDisc s{px / 2, px / 2};
  if (kind == Halo::glow) {
    s.outer = 0.35 * px + kHaloEdge;  // clear from 0.7 of the radius out
  } else {
    // The stroke (ratio wide) lies inside the circle of the picture's side.
    s.outer = px / 2 + kHaloEdge;
    s.inner = px / 2 - ratio - kHaloEdge;
  }
  return s;
}

QImage haloImage(Halo kind, int step, const QColor& colour, double ratio) {
  const double e = step / 100.0;
  const int px = haloSide(step, ratio);
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter g(&image);
  g.setRenderHint(QPainter::Antialiasing, true);
  if (kind == Halo::glow) {
    QRadialGradient glow(QPointF(px / 2.0, px / 2.0), px / 2.0);
    QColor inner = colour, middle = colour;
    inner.setAlphaF(float(colour.alphaF() * e * 0.3));
    middle.setAlphaF(float(colour.alphaF() * e * 0.1));
    glow.setColorAt(0, inner);
    glow.setColorAt(0.38, middle);
    glow.setColorAt(0.7, Qt::transparent);
    g.setPen(Qt::NoPen);
    g.setBrush(glow);
    g.drawEllipse(QRectF(0, 0, px, px));
  } else {
    g.setPen(QPen(colour, ratio));
    g.setBrush(Qt::NoBrush);
    g.drawEllipse(QRectF(ratio / 2, ratio / 2, px - ratio, px - ratio));
  }
  return image;
}

const HaloPicture& haloPicture(Halo kind, int step, const QColor& colour, double ratio, int factor) {
  step = std::clamp(step, 0, 100);
  factor = std::max(1, factor);
  const auto key = std::tuple(int(kind), step, colour.rgba(), int(std::lround(ratio * 100)), factor);
  static std::map<std::tuple<int, int, QRgb, int, int>, HaloPicture> cache;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const QImage image = haloImage(kind, step, colour, ratio);
  HaloPicture picture;
  picture.side = image.width();
  picture.factor = factor;
  const HaloDisc shape = haloShape(kind, step, ratio);
  std::vector<QRect> spans;
  for (int top = 0; top < image.height(); top += kPictureBand) {
    appendHaloSpans(shape, top, std::min(top + kPictureBand, image.height()), kPictureHole, spans);
  }
  for (const QRect& span : spans) {
    const QRect r = span & image.rect();
    if (r.isEmpty()) continue;
    QImage piece = magnifiedImage(image.copy(r), factor);
    piece.setDevicePixelRatio(ratio * factor);
    InkRows ink = inkRows(piece);
    picture.pieces.push_back({r.topLeft(), std::move(piece), std::move(ink)});
  }
  return cache.emplace(key, std::move(picture)).first->second;
}

void forEachHaloPiece(const QPainter& p, const HaloPicture& halo, QPointF c, double ratio, const std::optional<QRectF>& within,
                      const std::function<void(const QRectF&, const HaloPicture::Piece&)>& visit) {
  const double side = halo.side / ratio;
  const QPointF device = p.transform().map(QPointF(c.x() - side / 2, c.y() - side / 2)) * ratio;
  const QPointF corner(std::round(device.x()), std::round(device.y()));
  const QTransform back = p.transform().inverted();
  const double scale = ratio * halo.factor;
  // Pieces further down the picture land further down the painter (no turn or flip).
  const bool downwards = p.transform().type() <= QTransform::TxScale && p.transform().m22() > 0;
  for (const HaloPicture::Piece& piece : halo.pieces) {
    const QPointF topLeft = back.map((corner + QPointF(piece.offset)) / ratio);
    const QRectF target(topLeft, QSizeF(piece.image.width() / scale, piece.image.height() / scale));
    if (within) {
      // The pieces run down the picture band by band: past the part, none is left to draw.
      if (downwards && target.top() >= within->bottom()) break;
      if (!within->intersects(target)) continue;  // a piece outside the painted part
    }
    visit(target, piece);
  }
}

void drawHalo(QPainter& p, const HaloPicture& halo, QPointF c, double ratio, const std::optional<QRectF>& within) {
  forEachHaloPiece(p, halo, c, ratio, within,
                   [&](const QRectF& target, const HaloPicture::Piece& piece) { p.drawImage(target, piece.image); });
}

namespace {

QRegion shapeArea(Halo kind, int step, QPointF c, double ratio) {
  step = std::clamp(step, 0, 100);
  const int px = haloSide(step, ratio);
  const double side = px / ratio;
  // The corner as drawHalo rounds it. Off whole device pixels (a fractional ratio, or a corner
  // halfway between two pixels, which a move of the painter may round either way) the shape is
  // widened by a pixel and a half.
  const QPointF device = QPointF(c.x() - side / 2, c.y() - side / 2) * ratio;
  const QPointF corner(std::round(device.x()), std::round(device.y()));
  auto halfway = [](double v) { return std::abs(v - std::floor(v) - 0.5) < 1e-6; };
  const bool loose = ratio != std::round(ratio) || halfway(device.x()) || halfway(device.y());
  const double slack = loose ? kHaloEdge : 0.0;
  const HaloDisc picture = haloShape(kind, step, ratio);
  HaloDisc s;
  s.cx = (corner.x() + picture.cx) / ratio;
  s.cy = (corner.y() + picture.cy) / ratio;
  s.outer = (picture.outer + slack) / ratio;
  s.inner = picture.inner > 0 ? (picture.inner - slack) / ratio : 0.0;

  const int top = int(std::floor(s.cy - s.outer)), bottom = int(std::ceil(s.cy + s.outer));
  std::vector<QRect> spans;
  for (int band = int(std::floor(double(top) / kAreaBand)) * kAreaBand; band < bottom; band += kAreaBand) {
    appendHaloSpans(s, std::max(band, top), std::min(band + kAreaBand, bottom), kAreaHole, spans);
  }
  QRegion region;
  region.setRects(spans.data(), int(spans.size()));
  return region;
}

}  // namespace

QRegion haloArea(Halo kind, int step, QPointF c, double ratio) {
  // A level frame asks for the area a halo had and has: kept for the steps seen lately.
  using Key = std::tuple<int, int, double, double, double>;
  constexpr std::size_t kKeptAreas = 512;
  thread_local std::map<Key, QRegion> kept;
  const Key key{int(kind), step, c.x(), c.y(), ratio};
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  if (kept.size() >= kKeptAreas) kept.clear();
  return kept.emplace(key, shapeArea(kind, step, c, ratio)).first->second;
}
