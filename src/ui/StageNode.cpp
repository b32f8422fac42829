#include "ui/StageNode.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/KitInput.hpp"
#include "ui/KitShapes.hpp"
#include "ui/QtString.hpp"
#include "ui/StageDrawing.hpp"

namespace {

double nodeHeight() {
  static const double h = StageRules::kMarkerRow + 8 + StageDrawing::lineHeight(StageDrawing::badgeFont()) + 2 +
                          StageDrawing::lineHeight(StageDrawing::nameFont()) + 1 +
                          StageDrawing::lineHeight(StageDrawing::metaFont());
  return h;
}

// The glow (a circle of diameter level × 80 + 120 filled with a radial gradient: live at
// level × 0.3 in the centre, level × 0.1 at 0.38, clear from 0.7) and the peak ring (a 1-point
// circle of the same diameter stroked inside). Shapes of that size cost more to fill or stroke
// than the rest of the stage together, so each is drawn once into an image per hundredth of
// level, colour and pixel ratio and kept (a few hundred small images at most).
enum class Halo { glow, ring };

// A halo as drawn: its whole side in device pixels and the pieces of its image that hold any
// colour, each at its offset from the top-left corner. The clear parts (the glow's margin beyond
// 0.7 of its radius, the ring's inside) are left out and cost no blending; what is drawn lands on
// the same pixels as the whole image would.
struct HaloPicture {
  int side = 0;
  std::vector<std::pair<QPoint, QImage>> pieces;
};

bool clear(const QImage& image, const QRect& area) {
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      if (qAlpha(row[x]) != 0) return false;
    }
  }
  return true;
}

// The image cut around a hole that holds no colour: the bands above and below it and the parts
// left and right of it; the whole image when the hole is empty or not clear.
std::vector<std::pair<QPoint, QImage>> cutAround(const QImage& image, const QRect& hole) {
  const QRect whole = image.rect();
  if (hole.isEmpty() || !whole.contains(hole) || !clear(image, hole)) return {{QPoint(0, 0), image}};
  std::vector<std::pair<QPoint, QImage>> pieces;
  for (const QRect& r : {QRect(0, 0, whole.width(), hole.top()), QRect(0, hole.bottom() + 1, whole.width(),
                                                                       whole.height() - hole.bottom() - 1),
                         QRect(0, hole.top(), hole.left(), hole.height()),
                         QRect(hole.right() + 1, hole.top(), whole.width() - hole.right() - 1, hole.height())}) {
    if (!r.isEmpty()) pieces.emplace_back(r.topLeft(), image.copy(r));
  }
  return pieces;
}

// The image with its clear margin (all around it, margin pixels wide) cut off; the whole image
// when that margin is not clear.
std::vector<std::pair<QPoint, QImage>> cropMargin(const QImage& image, int margin) {
  const QRect inner = image.rect().adjusted(margin, margin, -margin, -margin);
  if (margin <= 0 || inner.isEmpty()) return {{QPoint(0, 0), image}};
  const QRect whole = image.rect();
  for (const QRect& band : {QRect(0, 0, whole.width(), margin), QRect(0, inner.bottom() + 1, whole.width(), margin),
                            QRect(0, margin, margin, inner.height()),
                            QRect(inner.right() + 1, margin, margin, inner.height())}) {
    if (!clear(image, band)) return {{QPoint(0, 0), image}};
  }
  return {{inner.topLeft(), image.copy(inner)}};
}

const HaloPicture& haloPicture(Halo kind, double level, const QColor& colour, double ratio) {
  const int step = int(std::lround(std::clamp(level, 0.0, 1.0) * 100));
  const auto key = std::tuple(int(kind), step, colour.rgba(), int(std::lround(ratio * 100)));
  static std::map<std::tuple<int, int, QRgb, int>, HaloPicture> cache;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const double e = step / 100.0;
  const int px = int(std::ceil(StageRules::haloDiameter(e) * ratio));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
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
  }
  HaloPicture picture;
  picture.side = px;
  if (kind == Halo::glow) {
    // Clear from 0.7 of the radius out.
    picture.pieces = cropMargin(image, int(std::floor(0.15 * px)) - 1);
  } else {
    // The square inside the stroke's inner edge (radius px / 2 - ratio) is clear.
    const int half = int(std::floor((px / 2.0 - ratio - 2) / std::sqrt(2.0)));
    const int from = int(std::ceil(px / 2.0)) - half;
    picture.pieces = cutAround(image, QRect(from, from, 2 * half - 1, 2 * half - 1));
  }
  return cache.emplace(key, std::move(picture)).first->second;
}

// Draws a halo centred on c, on whole device pixels at its own size (copied, not resampled);
// with within, only the pieces that meet it.
void drawHalo(QPainter& p, const HaloPicture& halo, QPointF c, const std::optional<QRectF>& within) {
  const double ratio = p.device()->devicePixelRatioF();
  const double side = halo.side / ratio;
  const QPointF device = p.transform().map(QPointF(c.x() - side / 2, c.y() - side / 2)) * ratio;
  const QPointF corner(std::round(device.x()), std::round(device.y()));
  const QTransform back = p.transform().inverted();
  for (const auto& [offset, piece] : halo.pieces) {
    const QPointF topLeft = back.map((corner + QPointF(offset)) / ratio);
    const QRectF target(topLeft, QSizeF(piece.width() / ratio, piece.height() / ratio));
    if (within && !within->intersects(target)) continue;  // a piece outside the painted part
    p.drawImage(target, piece);
  }
}

}  // namespace

StageNode::~StageNode() { hoverLeave(); }

QRectF StageNode::frame(QPointF centre) {
  const double h = nodeHeight();
  return QRectF(centre.x() - StageRules::kNodeWidth / 2, centre.y() - h / 2, StageRules::kNodeWidth, h);
}

QPointF StageNode::markerCentre(const QRectF& frame) {
  return QPointF(frame.center().x(), frame.top() + StageRules::kMarkerRow / 2);
}

void StageNode::hoverEnter(bool tune) {
  hovering = true;
  markerScale.setTarget(1.15, KitAnimation::instant() ? -1e9 : KitAnimation::now());
  if (tune && !cursorPushed) {
    cursorPushed = true;
    QGuiApplication::setOverrideCursor(QCursor(kOpenHandCursor));
  }
}

void StageNode::hoverLeave() {
  hovering = false;
  markerScale.setTarget(1.0, KitAnimation::instant() ? -1e9 : KitAnimation::now());
  if (cursorPushed) {
    cursorPushed = false;
    QGuiApplication::restoreOverrideCursor();
  }
}

void StageNode::follow(const StageRules::NodeInputs& in) {
  const std::pair<bool, bool> state{in.flowing, in.status == DeviceStatus::asleep || !in.routed};
  StageRules::NodeLook look = StageRules::nodeLook(in);
  if (shownState && *shownState != state && lastLook && !KitAnimation::instant()) {
    previousLook = lastLook;
    lookFade = AnimatedValue(Curve{Curve::Easing::easeInOut, 0.25}, 0);
    lookFade.setTarget(1, KitAnimation::now());
  }
  shownState = state;
  lastLook = std::move(look);
  if (shownSelected != in.selected) {
    const bool first = !shownSelected;
    shownSelected = in.selected;
    if (first || KitAnimation::instant()) ringIn = AnimatedValue(Curve{Curve::Easing::easeInOut, 0.25}, in.selected);
    else ringIn.setTarget(in.selected ? 1 : 0, KitAnimation::now());
  }
}

void StageNode::followTrim(const std::optional<std::string>& trim, const UiContext& context) {
  if (trim) shownTrim = trim;
  context.animate(trimIn, trim ? 1.0 : 0.0);
}

void StageNode::followPosition(double x, double y, bool jump, const UiContext& context) {
  if (jump || !placed) {
    placed = true;
    shownX.jumpTo(x);
    shownY.jumpTo(y);
    return;
  }
  context.animate(shownX, x);
  context.animate(shownY, y);
}

QPointF StageNode::shownPosition() const {
  const double t = KitAnimation::now();
  return QPointF(shownX.value(t), shownY.value(t));
}

bool StageNode::animating() const {
  const double t = KitAnimation::now();
  return markerScale.running(t) || lookFade.running(t) || ringIn.running(t) || trimIn.running(t) ||
         shownX.running(t) || shownY.running(t);
}

StageRules::NodeLook StageNode::shownLook(const StageRules::NodeInputs& in) const {
  StageRules::NodeLook look = StageRules::nodeLook(in);
  // Within a look change, colours and opacity fade from the previous look.
  const double fade = KitAnimation::instant() ? 1.0 : lookFade.value(KitAnimation::now());
  if (previousLook && fade < 1.0) {
    auto mixTint = [&](StageRules::Tint& to, const StageRules::Tint& from) {
      if (to.token == from.token) to.opacity = from.opacity + (to.opacity - from.opacity) * fade;
      else if (fade < 0.5) to = from;  // another token: the old one for the first half
    };
    mixTint(look.marker, previousLook->marker);
    mixTint(look.badgeColour, previousLook->badgeColour);
    mixTint(look.nameColour, previousLook->nameColour);
    mixTint(look.metaColour, previousLook->metaColour);
    look.opacity = previousLook->opacity + (look.opacity - previousLook->opacity) * fade;
  }
  return look;
}

void StageNode::paint(QPainter& p, const UiContext& ctx, const SpeakerDevice& device, const StageRules::NodeInputs& in,
                      const QRectF& frame, std::optional<std::string> trim, double t) const {
  const StageRules::NodeLook look = shownLook(in);
  paintHalos(p, ctx, look, frame, t);
  paintBody(p, ctx, device, in, look, frame, trim);
}

QRectF StageNode::haloRect(const QRectF& frame, double t) const {
  double d = 0;
  if (level.ringOpacity(t)) d = StageRules::haloDiameter(level.peakHold());
  const double env = level.env(t);
  if (StageRules::glowShown(env)) d = std::max(d, StageRules::haloDiameter(env));
  if (d <= 0) return {};
  d += 2;  // the images are a little larger and land on whole device pixels
  const QPointF c = markerCentre(frame);
  return QRectF(c.x() - d / 2, c.y() - d / 2, d, d);
}

namespace {

int levelStep(double level) { return int(std::lround(std::clamp(level, 0.0, 1.0) * 100)); }

QRectF centredSquare(QPointF c, double side) { return QRectF(c.x() - side / 2, c.y() - side / 2, side, side); }

}  // namespace

QRegion HaloState::glowArea() const {
  if (glowStep < 0) return {};
  // The image's clear margin is cut at whole device pixels: a few points more than 0.7 of the
  // diameter hold every piece however the corner rounds.
  return QRegion(centredSquare(centre, 0.7 * StageRules::haloDiameter(glowStep / 100.0) + 8).toAlignedRect());
}

QRegion HaloState::ringArea() const {
  if (ringStep < 0) return {};
  const double d = StageRules::haloDiameter(ringStep / 100.0);
  const QRect outer = centredSquare(centre, d + 4).toAlignedRect();
  // Inside the stroke's inner edge (radius d / 2 − 1) the square of half side (r − 3) ÷ √2 is
  // clear, rounded inwards.
  const double half = (d / 2 - 4) / std::sqrt(2.0) - 1;
  if (half <= 0) return QRegion(outer);
  const QRectF inner = centredSquare(centre, 2 * half);
  const QRect hole(QPoint(int(std::ceil(inner.left())), int(std::ceil(inner.top()))),
                   QPoint(int(std::floor(inner.right())) - 1, int(std::floor(inner.bottom())) - 1));
  return QRegion(outer).subtracted(QRegion(hole));
}

QRectF HaloState::bounds() const {
  double d = 0;
  if (ringStep >= 0) d = StageRules::haloDiameter(ringStep / 100.0);
  if (glowStep >= 0) d = std::max(d, StageRules::haloDiameter(glowStep / 100.0));
  if (d <= 0) return {};
  return centredSquare(centre, d + 4);
}

HaloState StageNode::haloState(const QRectF& frame, double t) const {
  HaloState s;
  s.centre = markerCentre(frame);
  if (auto ring = level.ringOpacity(t)) {
    s.ringStep = levelStep(level.peakHold());
    s.ringOpacity = *ring;
  }
  const double env = level.env(t);
  if (StageRules::glowShown(env)) s.glowStep = levelStep(env);
  return s;
}

QRegion StageNode::haloChange(const std::optional<HaloState>& painted, const HaloState& now) {
  if (!painted || painted->centre != now.centre) {
    QRegion r(now.bounds().toAlignedRect());
    if (painted) r += painted->bounds().toAlignedRect();
    return r;
  }
  QRegion r;
  if (painted->glowStep != now.glowStep) r += painted->glowArea() + now.glowArea();
  if (painted->ringStep != now.ringStep || painted->ringOpacity != now.ringOpacity) {
    r += painted->ringArea() + now.ringArea();
  }
  return r;
}

QRectF StageNode::bodyArea(const QRectF& frame) {
  // The status line keeps its natural width and the tags sit beside the marker stack: room on
  // either side; the selection ring reaches a little above the marker row.
  return frame.adjusted(-140, -8, 140, 8);
}

void StageNode::paintHalos(QPainter& p, const UiContext& ctx, const StageRules::NodeLook& look, const QRectF& frame,
                           double t, const std::optional<QRectF>& within) const {
  p.save();
  p.setOpacity(p.opacity() * look.opacity);
  const QPointF c = markerCentre(frame);

  // The peak ring, then the glow, both centred on the marker.
  const double ratio = p.device()->devicePixelRatioF();
  if (auto ring = level.ringOpacity(t)) {
    const double opacity = p.opacity();
    p.setOpacity(opacity * *ring);
    drawHalo(p, haloPicture(Halo::ring, level.peakHold(), ctx.colour(D::stageLive), ratio), c, within);
    p.setOpacity(opacity);
  }
  const double env = level.env(t);
  if (StageRules::glowShown(env)) {
    drawHalo(p, haloPicture(Halo::glow, env, ctx.colour(D::live), ratio), c, within);
  }
  p.restore();
}

void StageNode::paintBody(QPainter& p, const UiContext& ctx, const SpeakerDevice& device, const StageRules::NodeInputs& in,
                          const StageRules::NodeLook& look, const QRectF& frame, const std::optional<std::string>& trim) const {
  p.save();
  p.setOpacity(p.opacity() * look.opacity);
  const QPointF c = markerCentre(frame);

  // The marker, scaled while hovered.
  const double scale = markerScale.value(KitAnimation::instant() ? 1e9 : KitAnimation::now());
  const double m = StageRules::kMarkerSize * scale;
  const QRectF square(c.x() - m / 2, c.y() - m / 2, m, m);
  const QColor markerColour = StageDrawing::tint(ctx, look.marker);
  if (look.filled) p.fillPath(roundedRect(square, 4 * scale), markerColour);
  p.setPen(StageDrawing::strokePen(markerColour, 1.5, look.dashed ? std::optional<double>(2.5) : std::nullopt));
  p.setBrush(Qt::NoBrush);
  p.drawPath(roundedRect(square.adjusted(0.75, 0.75, -0.75, -0.75), 4 * scale - 0.75));
  const double stackHalf = in.selected ? StageRules::kSelectionRing / 2 : StageRules::kMarkerSize / 2;
  const double ring = KitAnimation::instant() ? (in.selected ? 1.0 : 0.0) : ringIn.value(KitAnimation::now());
  if (ring > 0) {
    p.setPen(StageDrawing::strokePen(ctx.colour(D::stageInk, 0.4 * ring), 1));
    const double r = (StageRules::kSelectionRing / 2 - 0.5) * (0.6 + 0.4 * ring);
    p.drawEllipse(c, r, r);
  }

  // The trim tag right of the marker stack (shown only while selected: the 30-point stack),
  // fading in and out; the state word left of it.
  const double tagIn = KitAnimation::instant() ? (trim ? 1.0 : 0.0) : trimIn.value(KitAnimation::now());
  if (const auto& tagText = trim ? trim : shownTrim; tagText && tagIn > 0) {
    QFontMetricsF fm(StageDrawing::trimFont());
    const QString text = q(*tagText);
    const QRectF tag(c.x() - StageRules::kSelectionRing / 2 + 26, c.y() - (fm.height() + 4) / 2, fm.horizontalAdvance(text) + 14,
                     fm.height() + 4);
    const double opacity = p.opacity();
    p.setOpacity(opacity * tagIn);
    p.fillPath(capsule(tag), ctx.colour(D::stageInk, 0.07));
    StageDrawing::drawTextAt(p, StageDrawing::trimFont(), ctx.colour(D::stageInk2), tag, Qt::AlignCenter, text);
    p.setOpacity(opacity);
  }
  if (!look.stateWord.empty()) {
    QFontMetricsF fm(StageDrawing::stateFont());
    const QString text = q(look.stateWord);
    const double right = c.x() + stackHalf - 26;
    const double w = fm.horizontalAdvance(text);
    StageDrawing::drawTextAt(p, StageDrawing::stateFont(), StageDrawing::tint(ctx, look.stateColour), QRectF(right - w, c.y() - fm.height() / 2, w, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, text);
  }

  // The rows under the marker.
  double y = frame.top() + StageRules::kMarkerRow + 8;
  StageDrawing::drawTextAt(p, StageDrawing::badgeFont(), StageDrawing::tint(ctx, look.badgeColour), QRectF(frame.left(), y, frame.width(), StageDrawing::lineHeight(StageDrawing::badgeFont())),
             Qt::AlignHCenter, q(look.badge));
  y += StageDrawing::lineHeight(StageDrawing::badgeFont()) + 2;
  const QString name = QFontMetricsF(StageDrawing::nameFont()).elidedText(q(device.name), Qt::ElideRight, frame.width());
  StageDrawing::drawTextAt(p, StageDrawing::nameFont(), StageDrawing::tint(ctx, look.nameColour), QRectF(frame.left(), y, frame.width(), StageDrawing::lineHeight(StageDrawing::nameFont())),
             Qt::AlignHCenter, name);
  y += StageDrawing::lineHeight(StageDrawing::nameFont()) + 1;
  // The status line keeps its natural width, even beyond the node's.
  StageDrawing::drawTextAt(p, StageDrawing::metaFont(), StageDrawing::tint(ctx, look.metaColour), QRectF(frame.left(), y, frame.width(), StageDrawing::lineHeight(StageDrawing::metaFont())),
             Qt::AlignHCenter, q(look.metaText));

  if (dropTargeted) {
    p.setPen(StageDrawing::strokePen(ctx.colour(D::stageLive, 0.7), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(frame.adjusted(0.75, 0.75, -0.75, -0.75), 10 - 0.75));
  }
  p.restore();
}
