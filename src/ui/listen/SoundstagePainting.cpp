// SoundstageView's painting: the room, the radar and the listener; the direct and the layered
// paint; the opaque part; and what a refresh repaints.
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/listen/HaloPicture.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/paint/PaintedLayer.hpp"
#include "ui/paint/PixelTarget.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/listen/SoundstagePainting.hpp"
#include "ui/listen/SoundstageView.hpp"
#include "ui/listen/StageDrawing.hpp"
#include "ui/bridge/UiAppearance.hpp"

namespace {

// The room's outline keeps this far from the heading and the buttons.
constexpr double kOutlineGap = 6;

StagePictures::BodyKey bodyKey(const UiContext& ctx, const StageNode& n, const SpeakerDevice& d, const StageRules::NodeInputs& in,
                               const StageRules::NodeLook& look, const QRectF& frame, const std::optional<std::string>& trim,
                               double ratio, int factor) {
  StagePictures::BodyKey key;
  key.id = d.id;
  key.look = look;
  key.name = d.name;
  key.trim = trim;
  key.frame = frame;
  key.selected = in.selected;
  const bool instant = KitAnimation::instant();
  key.ring = instant ? (in.selected ? 1.0 : 0.0) : n.ringIn.value(KitAnimation::now());
  key.scale = n.markerScale.value(instant ? 1e9 : KitAnimation::now());
  key.dropTargeted = n.dropTargeted;
  key.appearance = ctx.currentAppearance();
  key.ratio = ratio;
  key.factor = factor;
  return key;
}

}  // namespace

// ---- the opaque part ----

StageOpaquePart::StageOpaquePart(SoundstageView& stage) : QWidget(&stage), stage_(stage) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void StageOpaquePart::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // A recording device gets the whole drawing from the stage's own paint.
  if (!paintsPixels(p)) return;
  stage_.paintStage(p, event->region());
}

void SoundstageView::placeOpaquePart() {
  const double ratio = devicePixelRatioF();
  const bool shown = ratio == std::round(ratio) && !rect().isEmpty();
  if (opaquePart_->geometry() != rect()) {
    opaquePart_->setGeometry(rect());
    // The corners' squares hold every pixel the rounded outline leaves uncovered.
    const int c = int(std::ceil(StageDrawing::kCorner));
    const int w = width(), h = height();
    QRegion mask(rect());
    for (const QRect& corner : {QRect(0, 0, c, c), QRect(w - c, 0, c, c), QRect(0, h - c, c, c), QRect(w - c, h - c, c, c)}) {
      mask -= corner;
    }
    opaquePart_->setMask(mask);
  }
  if (opaquePart_->isHidden() == shown) opaquePart_->setVisible(shown);
}

// ---- drawing ----

void SoundstageView::paintBackdrop(QPainter& p, double W, double H, QPointF L) const {
  // The room outline, and the two rings clipped to it.
  const StageRules::Rect room = StageRules::roomRect(W, H);
  const QRectF roomRect(room.x, room.y, room.w, room.h);
  const QPainterPath roomPath = roundedRect(roomRect, StageDrawing::kCorner);
  p.setPen(StageDrawing::strokePen(context_.colour(D::stageInk, 0.1), 1));
  p.setBrush(Qt::NoBrush);
  // The outline gives way around the heading and the buttons rather than run behind them.
  QPainterPath open;
  open.addRect(QRectF(0, 0, W, H));
  for (const QWidget* chrome : {column_, buttons_}) {
    if (!chrome->isVisibleTo(this) || chrome->geometry().isEmpty()) continue;
    QPainterPath gap;
    gap.addRect(QRectF(chrome->geometry()).adjusted(-kOutlineGap, -kOutlineGap, kOutlineGap, kOutlineGap));
    open = open.subtracted(gap);
  }
  p.save();
  p.setClipPath(open, Qt::IntersectClip);
  p.drawPath(roomPath);
  p.restore();
  p.save();
  p.setClipPath(roomPath, Qt::IntersectClip);
  p.setPen(StageDrawing::strokePen(context_.colour(D::stageInk, 0.05), 1));
  for (double ring : {StageRules::kInnerRing, StageRules::kOuterRing}) p.drawEllipse(L, ring * room.h, ring * room.h);
  p.restore();

  // The beams from the speakers that are heard to the listener.
  for (const StageRules::Beam& beam : StageRules::beams(*context_.store, W, H)) {
    QPen pen = StageDrawing::strokePen(context_.colour(D::stageLive, beam.opacity), 1);
    pen.setDashPattern({1, 5});
    p.setPen(pen);
    p.drawLine(QPointF(beam.from.x, beam.from.y), L);
  }
}

void SoundstageView::paintStill(QPainter& p, double W, double H, QPointF L) const {
  p.fillPath(roundedRect(QRectF(rect()), StageDrawing::kCorner), context_.colour(D::stage));
  paintBackdrop(p, W, H, L);
}

void SoundstageView::paintRadar(QPainter& p, double W, double H, QPointF L) const {
  // The radar sweep while scanning.
  if (!radarWanted_) return;
  const double a = StageRules::radarAngle(radarClock_->frameTime());
  const StageRules::Point end = StageRules::radarEnd({L.x(), L.y()}, a, W, H);
  p.setPen(StageDrawing::strokePen(context_.colour(D::stageInk, 0.1), 1.5));
  p.drawLine(L, QPointF(end.x, end.y));
}

void SoundstageView::paintListener(QPainter& p, QPointF) const {
  const QRectF r = listenerRect();
  const double cx = r.center().x();
  // The body 8 below the top (top corners 10, bottom 6), the head above it.
  QPainterPath body;
  const QRectF b(cx - 11, r.top() + 8, 22, 12);
  // Top corners of radius 10 and bottom ones of 6 do not both fit 12 points of height: the top
  // ones are shortened to the half height that is left.
  const double bottom = 6;
  body.moveTo(b.left(), b.bottom() - bottom);
  body.lineTo(b.left(), b.top() + 6);
  body.quadTo(b.left(), b.top(), b.left() + 10, b.top());
  body.lineTo(b.right() - 10, b.top());
  body.quadTo(b.right(), b.top(), b.right(), b.top() + 6);
  body.lineTo(b.right(), b.bottom() - bottom);
  body.quadTo(b.right(), b.bottom(), b.right() - bottom, b.bottom());
  body.lineTo(b.left() + bottom, b.bottom());
  body.quadTo(b.left(), b.bottom(), b.left(), b.bottom() - bottom);
  body.closeSubpath();
  p.fillPath(body, context_.colour(D::stageInk, 0.45));
  p.setPen(Qt::NoPen);
  p.setBrush(context_.colour(D::stageInk, 0.8));
  p.drawEllipse(QRectF(cx - 5, r.top(), 10, 10));
  StageDrawing::drawTextAt(p, StageDrawing::youFont(), context_.colour(D::stageInk3), QRectF(r.left(), r.top() + 25, r.width(), r.height() - 25),
             Qt::AlignHCenter | Qt::AlignTop, q(StageRules::kYou));
}

void SoundstageView::setStillLayers(bool on) {
  stillLayers_ = on;
  pictures_ = std::make_unique<StagePictures>();
  repaintWhole();
}

void SoundstageView::paintEvent(QPaintEvent* event) {
  // The opaque part paints its share (rendering a hidden stage still asks the stage for it).
  QRegion region = event->region();
  if (!opaquePart_->isHidden()) region -= opaquePart_->mask();
  QPainter p(this);
  if (!paintsPixels(p)) {
    paintStage(p, event->region());  // a recording device gets the whole drawing from here
    return;
  }
  if (!region.isEmpty()) paintStage(p, region);
}

void SoundstageView::repaintWhole() {
  haloTime_ = StageDrawing::now();
  update();
  if (!opaquePart_->isHidden()) opaquePart_->update();
}

void SoundstageView::repaintRegion(const QRegion& region) {
  // The stage itself repaints only its corners: the window takes the opaque part, which covers
  // the rest, to repaint itself.
  update(region);
  if (!opaquePart_->isHidden()) opaquePart_->update(region);
}

void SoundstageView::paintStage(QPainter& p, const QRegion& region) {
  p.setRenderHint(QPainter::Antialiasing, true);
  // Everything is clipped to the stage's own rectangle (a glow near the edge included).
  p.setClipRect(rect());
  if (!haloTime_) haloTime_ = StageDrawing::now();
  if (stillLayers_ && paintsPixels(p)) paintLayered(p, region);
  else paintDirect(p);
}

void SoundstageView::paintDirect(QPainter& p) {
  const double W = width(), H = height();
  const QPointF L = listenerPoint();
  paintStill(p, W, H, L);
  paintRadar(p, W, H, L);
  const double t = haloTime_.value_or(StageDrawing::now());
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const StageRules::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    n.paint(p, context_, d, in, frame, trim, t);
    n.paintedHalo = n.haloRect(frame, t);
    n.paintedHalos = n.haloState(frame, t, p.device()->devicePixelRatioF());
  });
  paintListener(p, L);
}

// The same drawing as paintDirect, with the still parts (room, beams, each node's body, the
// listener) drawn from layers and nodes outside the region left alone.
void SoundstageView::paintLayered(QPainter& p, const QRegion& region) {
  const double W = width(), H = height();
  const double ratio = p.device()->devicePixelRatioF();
  // A painter that scales the layers (rendering onto an image of a larger pixel ratio than the
  // stage's) gets them magnified: copied, not resampled, onto the same pixels.
  const int factor = magnification(p, ratio);
  const QPointF L = listenerPoint();
  StagePictures& pics = *pictures_;
  const Appearance appearance = context_.currentAppearance();

  StagePictures::StillKey still{size(), appearance, L, StageRules::beams(*context_.store, W, H), ratio, factor};
  still.heading = column_->isVisibleTo(this) ? column_->geometry() : QRect();
  still.buttons = buttons_->isVisibleTo(this) ? buttons_->geometry() : QRect();
  if (!pics.stillKey || !(*pics.stillKey == still)) {
    pics.still = PaintedLayer::paint(QRectF(rect()), ratio, [&](QPainter& g) {
                   g.setClipRect(rect());  // as on the stage: edges at the clip are rasterised alike
                   paintStill(g, W, H, L);
                 }).magnified(factor);
    pics.stillKey = std::move(still);
  } else if (!pics.still.opaqueKept) {
    // Kept for a second paint (not made again every frame, as while the listener is dragged):
    // worth its opaque copy.
    pics.still.keepOpaqueCopy();
  }
  StagePictures::ListenerKey listener{listenerRect(), appearance, ratio, factor};
  if (!pics.listenerKey || !(*pics.listenerKey == listener)) {
    pics.listener = PaintedLayer::paint(listenerRect().adjusted(-4, -4, 4, 4), ratio,
                                        [&](QPainter& g) {
                                          g.setClipRect(rect());
                                          paintListener(g, L);
                                        },
                                        true)
                        .magnified(factor);
    pics.listenerKey = listener;
  }

  // Each node that meets the region: its look, its halos' and body's extents and its body layer,
  // worked out once for all the region's rectangles.
  const double t = haloTime_.value_or(StageDrawing::now());
  const QRect bounds = region.boundingRect();
  const double opacity = p.opacity();
  std::vector<NodePlan> plans;
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const StageRules::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    NodePlan plan;
    plan.device = &d;
    plan.node = &n;
    plan.in = &in;
    plan.frame = frame;
    plan.trim = &trim;
    plan.halos = n.haloRect(frame, t).toAlignedRect();
    plan.animating = n.animating();
    const QRect reach = StageNode::bodyArea(frame).toAlignedRect();
    if (!(plan.halos.intersects(bounds) && region.intersects(plan.halos)) &&
        !(reach.intersects(bounds) && region.intersects(reach))) {
      return;
    }
    plan.look = n.shownLook(in);
    plan.haloDraws = n.halos(context_, plan.look, frame, t, ratio, opacity, factor);
    n.paintedHalo = n.haloRect(frame, t);
    n.paintedHalos = n.haloState(frame, t, ratio);
    if (plan.animating) {
      plan.body = reach;
    } else {
      plan.layer = &bodyLayer(d, n, in, plan.look, frame, trim, ratio, factor);
      plan.body = plan.layer->bounds().toAlignedRect();
    }
    plans.push_back(std::move(plan));
  });

  // Rectangle by rectangle: a painter clipped to one rectangle copies the layers on its fast path,
  // one clipped to a region of many rectangles does not (it blends along the clip's spans, handing
  // large ones to other threads). Where the painter's pixels can be written as such, a rectangle's
  // rows are copied and blended straight into them.
  std::optional<PixelTarget> pixels = pixelWrites_ ? PixelTarget::of(p) : std::nullopt;
  if (pixels) {
    for (NodePlan& plan : plans) {
      for (int i = 0; i < plan.haloDraws.count; ++i) {
        const StageNode::HaloDraw& draw = plan.haloDraws.draws[i];
        plan.devicePieces[i].reserve(draw.picture->pieces.size());
        forEachHaloPiece(p, *draw.picture, plan.haloDraws.centre, ratio, std::nullopt,
                         [&](const QRectF& target, const HaloPicture::Piece& piece) {
                           if (!pixels->native(piece.image)) return;
                           plan.devicePieces[i].push_back({QRect(pixels->toDevice(target.topLeft()), piece.image.size()), &piece});
                         });
        // Every piece on pixels, or the painter draws the halo.
        if (plan.devicePieces[i].size() != draw.picture->pieces.size()) plan.devicePieces[i].clear();
      }
    }
  }
  for (const QRect& clip : region) {
    const QRect part = clip & rect();
    if (pixels && paintPartOnPixels(*pixels, p, part, plans, ratio)) continue;
    p.setClipRect(part);
    pics.still.draw(p, part);
    paintRadar(p, W, H, L);
    for (const NodePlan& plan : plans) {
      if (clip.intersects(plan.halos)) StageNode::drawHalos(p, plan.haloDraws, ratio, QRectF(clip));
      if (!clip.intersects(plan.body)) continue;
      // A passing look is drawn as such, not kept.
      if (plan.animating) plan.node->paintBody(p, context_, *plan.device, *plan.in, plan.look, plan.frame, *plan.trim);
      else plan.layer->draw(p);
    }
    pics.listener.draw(p);
  }
}

bool SoundstageView::paintPartOnPixels(PixelTarget& pixels, QPainter& p, const QRect& part, const std::vector<NodePlan>& plans,
                                       double ratio) {
  const StagePictures& pics = *pictures_;
  const QRect device = pixels.toDevice(part);
  const PaintedLayer& still = pics.still;
  const QPoint stillAt = pixels.toDevice(still.origin);
  if (!pixels.writable(device) || !pixels.native(still.opaque) || !still.opaqueOver(device.translated(-stillAt))) return false;
  pixels.copy(still.opaque, still.fill, still.runStarts, still.differingRuns, stillAt, device);
  // What the pixels cannot take (the radar, a body while its look moves, a picture kept at
  // another resolution) is drawn through the painter, in its turn.
  bool clipped = false;
  auto throughPainter = [&] {
    if (!clipped) p.setClipRect(part);
    clipped = true;
  };
  if (radarWanted_) {
    throughPainter();
    paintRadar(p, width(), height(), listenerPoint());
  }
  auto put = [&](const PaintedLayer& layer) {
    if (!layer) return;
    if (pixels.native(layer.image)) {
      pixels.blend(layer.image, pixels.toDevice(layer.origin), device, layer.ink.empty() ? nullptr : &layer.ink);
    } else {
      throughPainter();
      layer.draw(p);
    }
  };
  for (const NodePlan& plan : plans) {
    if (part.intersects(plan.halos)) {
      for (int i = 0; i < plan.haloDraws.count; ++i) {
        const StageNode::HaloDraw& draw = plan.haloDraws.draws[i];
        if (draw.picture->pieces.empty()) continue;
        if (plan.devicePieces[i].empty()) {
          throughPainter();
          p.setOpacity(draw.opacity);
          drawHalo(p, *draw.picture, plan.haloDraws.centre, ratio, QRectF(part));
          p.setOpacity(1.0);
          continue;
        }
        for (const NodePlan::DevicePiece& piece : plan.devicePieces[i]) {
          if (piece.at.top() > device.bottom()) break;  // the pieces run down the picture
          if (piece.at.intersects(device)) {
            pixels.blend(piece.piece->image, piece.at.topLeft(), device, &piece.piece->ink, draw.opacity);
          }
        }
      }
    }
    if (!part.intersects(plan.body)) continue;
    if (plan.animating) {
      throughPainter();
      plan.node->paintBody(p, context_, *plan.device, *plan.in, plan.look, plan.frame, *plan.trim);
    } else {
      put(*plan.layer);
    }
  }
  put(pics.listener);
  return true;
}

const PaintedLayer& SoundstageView::bodyLayer(const SpeakerDevice& d, StageNode& n, const StageRules::NodeInputs& in,
                                              const StageRules::NodeLook& look, const QRectF& frame,
                                              const std::optional<std::string>& trim, double ratio, int factor) {
  StagePictures& pics = *pictures_;
  StagePictures::BodyKey key = bodyKey(context_, n, d, in, look, frame, trim, ratio, factor);
  auto it = pics.bodies.find(d.id);
  if (it == pics.bodies.end() || !(it->second.first == key)) {
    // The status line keeps its natural width: the layer is wide enough for it.
    const double meta = QFontMetricsF(StageDrawing::metaFont()).horizontalAdvance(q(look.metaText));
    const double reach = std::max(0.0, (meta - frame.width()) / 2 + 4);
    const QRectF area = StageNode::bodyArea(frame).united(frame.adjusted(-reach, 0, reach, 0));
    PaintedLayer layer = PaintedLayer::paint(
        area, ratio,
        [&](QPainter& g) {
          g.setClipRect(rect());
          n.paintBody(g, context_, d, in, look, frame, trim);
        },
        true);
    it = pics.bodies.insert_or_assign(d.id, std::pair(std::move(key), layer.magnified(factor))).first;
  }
  return it->second.second;
}

QRegion SoundstageView::haloRegion() const {
  QRegion region;
  const double t = StageDrawing::now();
  // The next paint draws the halos as they are now: what it repaints is what changed up to now.
  haloTime_ = t;
  forEachNode([&](const SpeakerDevice&, StageNode& n, const StageRules::NodeInputs&, const QRectF& frame,
                  const std::optional<std::string>&) {
    QRegion r;
    if (n.animating()) {
      // A passing look or a moving marker: the halos as they were and are, and the body.
      r = QRegion(n.haloRect(frame, t).united(n.paintedHalo).united(StageNode::bodyArea(frame)).toAlignedRect().adjusted(-1, -1, 1, 1));
    } else {
      // The next paint is taken to be at the ratio of the last one (a change of ratio repaints
      // the whole window).
      const double ratio = n.paintedHalos ? n.paintedHalos->ratio : devicePixelRatioF();
      r = n.changeSincePainted(n.haloState(frame, t, ratio));
    }
    if (!r.isEmpty()) region += r & rect();
  });
  return region;
}

void SoundstageView::repaintChanged() {
  const double ratio = devicePixelRatioF();
  StagePictures::Signature seen;
  const double W = width(), H = height();
  const Appearance appearance = context_.currentAppearance();
  seen.still = {size(), appearance, listenerPoint(), StageRules::beams(*context_.store, W, H), ratio};
  seen.still.heading = column_->isVisibleTo(this) ? column_->geometry() : QRect();
  seen.still.buttons = buttons_->isVisibleTo(this) ? buttons_->geometry() : QRect();
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const StageRules::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    seen.bodies.push_back(bodyKey(context_, n, d, in, n.shownLook(in), frame, trim, ratio, 1));
  });
  seen.listener = {listenerRect(), appearance, ratio};
  if (pictures_->seen && *pictures_->seen == seen) {
    // Only the meters moved: the halos' rectangles, old and new, which the level frames repaint
    // on their next beat while they run (in the window's pass of that beat, not one of the tick's
    // own); else now.
    if (frames_->active()) return;
    const QRegion region = haloRegion();
    if (!region.isEmpty()) repaintRegion(region);
    return;
  }
  pictures_->seen = std::move(seen);
  repaintWhole();
}
