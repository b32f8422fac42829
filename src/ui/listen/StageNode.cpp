/*
 * Keeps and draws one speaker's node on the stage. The follow methods, given the latest inputs,
 * trim and position, set targets on animated values, and the paint methods later read those values
 * at the current time, so painting itself advances nothing. A paint puts the halos down first and
 * the body over them, both under one look that shownLook has mixed for any running fade.
 * Alongside, the halos are reduced to a comparable state in whole hundredths of level, from which
 * haloChange works out the smallest region to repaint against the state last painted.
 */
#include "ui/listen/StageNode.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/listen/HaloPicture.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/listen/StageDrawing.hpp"

namespace {

// The gaps of 8, 2 and 1 are the ones paintBody steps down by between its rows, so a change there
// has to be made here too or the last row leaves the frame. The sum is taken from the font metrics
// once, on first use, and kept.
double nodeHeight() {
  static const double h = StageRules::kMarkerRow + 8 + StageDrawing::lineHeight(StageDrawing::badgeFont()) + 2 +
                          StageDrawing::lineHeight(StageDrawing::nameFont()) + 1 +
                          StageDrawing::lineHeight(StageDrawing::metaFont());
  return h;
}

}  // namespace

// A node can go while the pointer is still on it. Qt's override cursors form an application-wide
// stack, so a push left behind would keep the open hand showing everywhere.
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
  // With instant animations the change is dated far in the past, so it has already run its course
  // whenever it is read.
  markerScale.setTarget(1.15, KitAnimation::instant() ? -1e9 : KitAnimation::now());
  // The flag pairs one push with one pop: entering again while hovered must not stack a second
  // cursor, as hoverLeave takes off only one.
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

// Call it whenever the inputs may have changed. The first call only records the state, so a new
// node appears in its look without fading in.
void StageNode::follow(const StageRules::NodeInputs& in) {
  const std::pair<bool, bool> state{in.flowing, in.status == DeviceStatus::asleep || !in.routed};
  StageRules::NodeLook look = StageRules::nodeLook(in);
  if (shownState && *shownState != state && lastLook && !KitAnimation::instant()) {
    // Taken before lastLook is overwritten below. As lastLook is renewed on each call, the fade
    // starts from the latest look followed, even if that one came in without a fade.
    previousLook = lastLook;
    // A fresh value puts the fade back to 0; the old one would normally rest at 1 and have nowhere
    // to go.
    lookFade = AnimatedValue(Curve{Curve::Easing::easeInOut, 0.25}, 0);
    lookFade.setTarget(1, KitAnimation::now());
  }
  shownState = state;
  lastLook = std::move(look);
  if (shownSelected != in.selected) {
    const bool first = !shownSelected;
    shownSelected = in.selected;
    // On the first call the ring is placed at 0 or 1 outright, so a node that starts out selected
    // doesn't animate its ring in.
    if (first || KitAnimation::instant()) ringIn = AnimatedValue(Curve{Curve::Easing::easeInOut, 0.25}, in.selected);
    else ringIn.setTarget(in.selected ? 1 : 0, KitAnimation::now());
  }
}

void StageNode::followTrim(const std::optional<std::string>& trim, const UiContext& context) {
  // An empty trim leaves the old text in shownTrim, which paintBody needs while the tag fades out.
  if (trim) shownTrim = trim;
  context.animate(trimIn, trim ? 1.0 : 0.0);
}

void StageNode::followPosition(double x, double y, bool jump, const UiContext& context) {
  // The first position is always a jump; otherwise the node would spring in from the stage's
  // corner at 0, 0.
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

// Also covers the selection ring, the trim tag and the position. The halos' level is not included,
// so a node with a moving glow can still report false.
bool StageNode::animating() const {
  const double t = KitAnimation::now();
  return markerScale.running(t) || lookFade.running(t) || ringIn.running(t) || trimIn.running(t) ||
         shownX.running(t) || shownY.running(t);
}

// Only the four tints below and the opacity are mixed. Text, fill, dashes and the state word with
// its colour switch to the new look at once.
StageRules::NodeLook StageNode::shownLook(const StageRules::NodeInputs& in) const {
  StageRules::NodeLook look = StageRules::nodeLook(in);
  // Within a look change, colours and opacity fade from the previous look.
  const double fade = KitAnimation::instant() ? 1.0 : lookFade.value(KitAnimation::now());
  if (previousLook && fade < 1.0) {
    auto mixTint = [&](StageRules::Tint& to, const StageRules::Tint& from) {
      // For example, from opacity 0.4 to 1.0 at fade 0.25 gives 0.4 + 0.6 × 0.25 = 0.55.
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

// Rounds to the nearest hundredth within 0 to 100: 0.426 gives 43, 1.3 gives 100.
int levelStep(double level) { return int(std::lround(std::clamp(level, 0.0, 1.0) * 100)); }

QRectF centredSquare(QPointF c, double side) { return QRectF(c.x() - side / 2, c.y() - side / 2, side, side); }

}  // namespace

QRegion HaloState::glowArea() const {
  if (glowStep < 0) return {};
  return haloArea(Halo::glow, glowStep, centre, ratio);
}

QRegion HaloState::ringArea() const {
  if (ringStep < 0) return {};
  return haloArea(Halo::ring, ringStep, centre, ratio);
}

// Works from the rounded steps, as the pictures do, not from the live level. The extra 4 leaves 2
// spare on each side.
QRectF HaloState::bounds() const {
  double d = 0;
  if (ringStep >= 0) d = StageRules::haloDiameter(ringStep / 100.0);
  if (glowStep >= 0) d = std::max(d, StageRules::haloDiameter(glowStep / 100.0));
  if (d <= 0) return {};
  return centredSquare(centre, d + 4);
}

HaloState StageNode::haloState(const QRectF& frame, double t, double ratio) const {
  HaloState s;
  s.centre = markerCentre(frame);
  s.ratio = ratio;
  if (auto ring = level.ringOpacity(t)) {
    s.ringStep = levelStep(level.peakHold());
    s.ringOpacity = *ring;
  }
  const double env = level.env(t);
  if (StageRules::glowShown(env)) s.glowStep = levelStep(env);
  return s;
}

QRegion StageNode::haloChange(const std::optional<HaloState>& painted, const HaloState& now) {
  if (!painted || painted->centre != now.centre || painted->ratio != now.ratio) {
    QRegion r(now.bounds().toAlignedRect());
    if (painted) r += painted->bounds().toAlignedRect();
    return r;
  }
  QRegion r;
  // Old and new areas are both needed: when the glow drops from step 60 to 40, the pixels it
  // leaves lie only in the old one.
  if (painted->glowStep != now.glowStep) r += painted->glowArea() + now.glowArea();
  if (painted->ringStep != now.ringStep || painted->ringOpacity != now.ringOpacity) {
    r += painted->ringArea() + now.ringArea();
  }
  return r;
}

QRegion StageNode::changeSincePainted(const HaloState& now) const {
  // The painted state is compared by value because it is a public member that can be replaced
  // between calls without this cache being told.
  if (!keptChange_ || keptChange_->painted != paintedHalos || !(keptChange_->now == now)) {
    keptChange_ = KeptChange{paintedHalos, now, haloChange(paintedHalos, now)};
  }
  return keptChange_->region;
}

QRectF StageNode::bodyArea(const QRectF& frame) {
  // The status line keeps its natural width and the tags sit beside the marker stack: room on
  // either side; the selection ring reaches a little above the marker row.
  return frame.adjusted(-140, -8, 140, 8);
}

// The ring goes in first so that the glow is drawn over it; the two slots of draws are enough for
// these two. Pictures are pointed to, not copied, so the result lasts only as long as what
// haloPicture returned. With painter opacity 0.8, look 0.5 and ring 0.5, the glow gets 0.4 and the
// ring 0.2.
StageNode::HaloDraws StageNode::halos(const UiContext& ctx, const StageRules::NodeLook& look, const QRectF& frame,
                                     double t, double ratio, double opacity, int factor) const {
  // Opacities as a painter keeps them: within 0 … 1.
  auto clamped = [](double o) { return std::clamp(o, 0.0, 1.0); };
  HaloDraws h;
  h.centre = markerCentre(frame);
  const double shown = clamped(opacity * look.opacity);
  if (auto ring = level.ringOpacity(t)) {
    h.draws[h.count++] = {&haloPicture(Halo::ring, levelStep(level.peakHold()), ctx.colour(D::stageLive), ratio, factor),
                          clamped(shown * *ring)};
  }
  const double env = level.env(t);
  if (StageRules::glowShown(env)) {
    h.draws[h.count++] = {&haloPicture(Halo::glow, levelStep(env), ctx.colour(D::live), ratio, factor), shown};
  }
  return h;
}

void StageNode::paintHalos(QPainter& p, const UiContext& ctx, const StageRules::NodeLook& look, const QRectF& frame,
                           double t, const std::optional<QRectF>& within) const {
  const double ratio = p.device()->devicePixelRatioF();
  const double opacity = p.opacity();
  drawHalos(p, halos(ctx, look, frame, t, ratio, opacity), ratio, within);
}

// setOpacity replaces the painter's opacity instead of multiplying it, which is why halos() has to
// be given that opacity beforehand.
void StageNode::drawHalos(QPainter& p, const HaloDraws& h, double ratio, const std::optional<QRectF>& within) {
  const double opacity = p.opacity();
  for (int i = 0; i < h.count; ++i) {
    p.setOpacity(h.draws[i].opacity);
    drawHalo(p, *h.draws[i].picture, h.centre, ratio, within);
  }
  p.setOpacity(opacity);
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
  // Qt counts dashes in pen widths, so strokePen turns 2.5 into 2.5 / 1.5, about 1.67. The path is
  // inset by 0.75, half the pen, and its corner radius shrinks by the same amount to stay parallel
  // to the fill's edge.
  p.setPen(StageDrawing::strokePen(markerColour, 1.5, look.dashed ? std::optional<double>(2.5) : std::nullopt));
  p.setBrush(Qt::NoBrush);
  p.drawPath(roundedRect(square.adjusted(0.75, 0.75, -0.75, -0.75), 4 * scale - 0.75));
  const double stackHalf = in.selected ? StageRules::kSelectionRing / 2 : StageRules::kMarkerSize / 2;
  const double ring = KitAnimation::instant() ? (in.selected ? 1.0 : 0.0) : ringIn.value(KitAnimation::now());
  if (ring > 0) {
    p.setPen(StageDrawing::strokePen(ctx.colour(D::stageInk, 0.4 * ring), 1));
    // Grows from 0.6 of full size: with a 30-point ring, half-way in gives 14.5 × 0.8 = 11.6. The
    // 0.5 keeps the 1-wide stroke inside. The ellipse stays unfilled thanks to the brush cleared
    // for the marker.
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
    // Mirrors the trim tag: with a 30-point ring the word ends 11 left of the centre and the tag
    // begins 11 right of it. Unselected, the smaller marker sets the stack's width, so the word
    // moves further left.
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
  // Shortened here because drawTextAt neither wraps nor clips, and a long name would run past the
  // frame.
  const QString name = QFontMetricsF(StageDrawing::nameFont()).elidedText(q(device.name), Qt::ElideRight, frame.width());
  StageDrawing::drawTextAt(p, StageDrawing::nameFont(), StageDrawing::tint(ctx, look.nameColour), QRectF(frame.left(), y, frame.width(), StageDrawing::lineHeight(StageDrawing::nameFont())),
             Qt::AlignHCenter, name);
  y += StageDrawing::lineHeight(StageDrawing::nameFont()) + 1;
  // The status line keeps its natural width, even beyond the node's.
  StageDrawing::drawTextAt(p, StageDrawing::metaFont(), StageDrawing::tint(ctx, look.metaColour), QRectF(frame.left(), y, frame.width(), StageDrawing::lineHeight(StageDrawing::metaFont())),
             Qt::AlignHCenter, q(look.metaText));

  // Drawn last, over the rows, and still under the look's opacity, so a dimmed node gets a dimmed
  // outline.
  if (dropTargeted) {
    p.setPen(StageDrawing::strokePen(ctx.colour(D::stageLive, 0.7), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(frame.adjusted(0.75, 0.75, -0.75, -0.75), 10 - 0.75));
  }
  p.restore();
}
