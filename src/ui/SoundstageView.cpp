#include "ui/SoundstageView.hpp"
#include "ui/QtString.hpp"

#include <QDragEnterEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <tuple>

#include "model/SnapshotMode.hpp"
#include "platform/MainLoop.hpp"
#include "store/AppStore.hpp"
#include "ui/FrameClock.hpp"
#include "ui/KitFont.hpp"
#include "ui/KitInput.hpp"
#include "ui/KitShapes.hpp"
#include "ui/KitText.hpp"
#include "ui/PaintedLayer.hpp"
#include "ui/SharedControls.hpp"
#include "ui/StageControls.hpp"
#include "ui/StoreSignal.hpp"
#include "ui/UiAppearance.hpp"

namespace R = StageRules;

namespace {


QColor tint(const UiContext& ctx, const R::Tint& t, double opacity = 1.0) {
  return ctx.colour(*t.token, t.opacity * opacity);
}

constexpr double kCorner = 16;
constexpr double kChromePad = 18;
constexpr double kChromeSpacing = 14;
constexpr double kKeyLeading = 20;
constexpr double kKeyBottom = 16;
constexpr double kPromptMaxWidth = 360;
constexpr double kPromptPad = 24;

QFont badgeFont() { return kitFont(10.5, FontWeight::medium, true, 1.47); }
QFont nameFont() { return kitFont(12.5, FontWeight::semibold); }
QFont metaFont() { return kitFont(10, FontWeight::regular, true); }
QFont trimFont() { return kitFont(10, FontWeight::regular, true); }
QFont stateFont() { return kitFont(9, FontWeight::regular, true); }
QFont youFont() { return kitFont(9.5, FontWeight::regular, true, 1.52); }
QFont keyFont() { return kitFont(10.5, FontWeight::regular, true); }

double lineHeight(const QFont& font) { return QFontMetricsF(font).height(); }

double nodeHeight() {
  static const double h = R::kMarkerRow + 8 + lineHeight(badgeFont()) + 2 + lineHeight(nameFont()) + 1 +
                          lineHeight(metaFont());
  return h;
}

// A pen stroked inside a shape's edge: the caller insets the shape by half the width.
QPen strokePen(const QColor& colour, double width, std::optional<double> dash = std::nullopt) {
  QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  if (dash) pen.setDashPattern({*dash / width, *dash / width});
  return pen;
}

void drawTextAt(QPainter& p, const QFont& font, const QColor& colour, const QRectF& rect, int flags,
                const QString& text) {
  p.setFont(font);
  p.setPen(colour);
  p.drawText(rect, flags | Qt::TextSingleLine | Qt::TextDontClip, text);
}

double now() { return MainLoop::main().now(); }

// The glow (a circle of diameter level × 80 + 120 filled with a radial gradient: live at
// level × 0.3 in the centre, level × 0.1 at 0.38, clear from 0.7) and the peak ring (a 1-point
// circle of the same diameter stroked inside). Shapes of that size cost more to fill or stroke
// than the rest of the stage together, so each is drawn once into an image per hundredth of
// level, colour and pixel ratio and kept (a few hundred small images at most).
enum class Halo { glow, ring };

QImage haloImage(Halo kind, double level, const QColor& colour, double ratio) {
  const int step = int(std::lround(std::clamp(level, 0.0, 1.0) * 100));
  const auto key = std::tuple(int(kind), step, colour.rgba(), int(std::lround(ratio * 100)));
  static std::map<std::tuple<int, int, QRgb, int>, QImage> cache;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const double e = step / 100.0;
  const int px = int(std::ceil(R::haloDiameter(e) * ratio));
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
  return cache.emplace(key, image).first->second;
}

// Draws a halo image centred on c, on whole device pixels at its own size (copied, not
// resampled).
void drawHalo(QPainter& p, const QImage& image, QPointF c) {
  const double ratio = p.device()->devicePixelRatioF();
  const double side = image.width() / ratio;
  const QPointF device = p.transform().map(QPointF(c.x() - side / 2, c.y() - side / 2)) * ratio;
  const QPointF topLeft = p.transform().inverted().map(QPointF(std::round(device.x()), std::round(device.y())) / ratio);
  p.drawImage(QRectF(topLeft, QSizeF(side, side)), image);
}

}  // namespace

// ---- the still pictures ----

// The stage's still parts as layers, each with what it was painted from; painting on pixels
// draws a layer again while its inputs stay the same.
struct StagePictures {
  struct StillKey {
    QSize size;
    Appearance appearance = Appearance::light;
    QPointF listener;
    std::vector<R::Beam> beams;
    double ratio = 1;
    bool operator==(const StillKey&) const = default;
  };
  struct BodyKey {
    std::string id;
    R::NodeLook look;
    std::string name;
    std::optional<std::string> trim;
    QRectF frame;
    bool selected = false;
    double ring = 0;
    double scale = 1;
    bool dropTargeted = false;
    Appearance appearance = Appearance::light;
    double ratio = 1;
    bool operator==(const BodyKey&) const = default;
  };
  struct ListenerKey {
    QRectF rect;
    Appearance appearance = Appearance::light;
    double ratio = 1;
    bool operator==(const ListenerKey&) const = default;
  };
  // Everything the still parts are painted from, in drawing order.
  struct Signature {
    StillKey still;
    std::vector<BodyKey> bodies;
    ListenerKey listener;
    bool operator==(const Signature&) const = default;
  };

  std::optional<StillKey> stillKey;
  PaintedLayer still;
  std::map<std::string, std::pair<BodyKey, PaintedLayer>> bodies;  // by speaker id
  std::optional<ListenerKey> listenerKey;
  PaintedLayer listener;
  std::optional<Signature> seen;  // at the last refresh
};

namespace {

StagePictures::BodyKey bodyKey(const UiContext& ctx, const StageNode& n, const SpeakerDevice& d, const R::NodeInputs& in,
                               const R::NodeLook& look, const QRectF& frame, const std::optional<std::string>& trim,
                               double ratio) {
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
  return key;
}

}  // namespace

// ---- the key ----

// One entry of the key: an 8 × 8 swatch (radius 2, a 1.5-point border inside; dashed 2 on 2
// off and unfilled when hollow, else filled) and its label, 6 apart.
class StageKeyItem final : public QWidget {
 public:
  StageKeyItem(UiContext& ctx, R::KeyItem item) : ctx_(ctx), item_(std::move(item)) {
    setAttribute(Qt::WA_TranslucentBackground);
    QFontMetricsF m(keyFont());
    setFixedSize(int(std::ceil(8 + 6 + m.horizontalAdvance(q(item_.label)))), int(std::ceil(m.height())));
  }
  const R::KeyItem& item() const { return item_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF swatch(0, (height() - 8) / 2.0, 8, 8);
    const QColor colour = tint(ctx_, item_.colour);
    if (!item_.hollow) p.fillPath(roundedRect(swatch, 2), colour);
    p.setPen(strokePen(colour, 1.5, item_.hollow ? std::optional<double>(2) : std::nullopt));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(swatch.adjusted(0.75, 0.75, -0.75, -0.75), 1.25));
    drawTextAt(p, keyFont(), ctx_.colour(D::stageInk3), QRectF(14, 0, width() - 14, height()),
               Qt::AlignLeft | Qt::AlignVCenter, q(item_.label));
  }

 private:
  UiContext& ctx_;
  R::KeyItem item_;
};

// The key along the bottom: its entries, then in Tune mode the room-width scrubber and the
// drag hint. It takes the pointer only in Tune mode.
class StageKey final : public QWidget {
 public:
  explicit StageKey(UiContext& ctx) : ctx_(ctx), row_(new QHBoxLayout(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(16);
    row_->setSizeConstraint(QLayout::SetFixedSize);
  }

  void refresh(bool anyLost, bool anyZone, bool tune) {
    setAttribute(Qt::WA_TransparentForMouseEvents, !tune);
    auto items = R::keyItems(anyLost, anyZone);
    if (items == shown_ && tune == tune_) {
      if (scrubber_) scrubber_->refresh();
      return;
    }
    shown_ = items;
    tune_ = tune;
    while (QLayoutItem* item = row_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    scrubber_ = nullptr;
    for (const auto& item : items) row_->addWidget(new StageKeyItem(ctx_, item), 0, Qt::AlignVCenter);
    if (tune) {
      scrubber_ = new RoomWidthScrubber(ctx_);
      row_->addWidget(scrubber_, 0, Qt::AlignVCenter);
      row_->addWidget(new KitText(ctx_, q(R::kTuneHint), kitFont(9.5, FontWeight::regular, true), Shade{&D::stageInk3}),
                      0, Qt::AlignVCenter);
    }
    adjustSize();
  }
  RoomWidthScrubber* scrubber() const { return scrubber_; }

 private:
  UiContext& ctx_;
  QHBoxLayout* row_;
  std::vector<R::KeyItem> shown_;
  bool tune_ = false;
  RoomWidthScrubber* scrubber_ = nullptr;
};

// The prompt with no speakers: at most 360 wide, padded 24, read as one element.
class StagePrompt final : public QWidget {
 public:
  explicit StagePrompt(UiContext& ctx) : ctx_(ctx) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setScanning(bool scanning) {
    if (named_ && scanning == scanning_) return;
    named_ = true;
    scanning_ = scanning;
    QString name = q(R::kNoSpeakersYet) + ", " + q(R::kConnectPrompt);
    if (scanning) name += ", " + q(R::kLooking);
    setAccessibleName(name);
    update();
  }
  // The height at a width, with the wrapped sentence at its full height.
  double heightFor(double width) const {
    const double inner = std::max(1.0, width - 2 * kPromptPad);
    double h = lineHeight(title()) + 8 + bodyRect(inner).height();
    if (scanning_) h += 8 + lineHeight(looking());
    return h;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const double inner = std::max(1.0, width() - 2 * kPromptPad);
    double y = 0;
    drawTextAt(p, title(), ctx_.colour(D::stageInk), QRectF(kPromptPad, y, inner, lineHeight(title())), Qt::AlignHCenter,
               q(R::kNoSpeakersYet));
    y += lineHeight(title()) + 8;
    const QRectF body = bodyRect(inner);
    p.setFont(bodyFont());
    p.setPen(ctx_.colour(D::stageInk2));
    p.drawText(QRectF(kPromptPad, y, inner, body.height()), Qt::AlignHCenter | Qt::TextWordWrap, q(R::kConnectPrompt));
    y += body.height() + 8;
    if (scanning_) {
      drawTextAt(p, looking(), ctx_.colour(D::stageInk3), QRectF(kPromptPad, y, inner, lineHeight(looking())),
                 Qt::AlignHCenter, q(R::kLooking));
    }
  }

 private:
  static QFont title() { return kitFont(15, FontWeight::semibold); }
  static QFont bodyFont() { return kitFont(13); }
  static QFont looking() { return kitFont(10.5, FontWeight::regular, true); }
  static QRectF bodyRect(double width) {
    return QFontMetricsF(bodyFont()).boundingRect(QRectF(0, 0, width, 10000), Qt::AlignHCenter | Qt::TextWordWrap,
                                                  q(R::kConnectPrompt));
  }
  UiContext& ctx_;
  bool scanning_ = false;
  bool named_ = false;  // the accessible name was set
};

// ---- StageNode ----

StageNode::~StageNode() { hoverLeave(); }

QRectF StageNode::frame(QPointF centre) {
  const double h = nodeHeight();
  return QRectF(centre.x() - R::kNodeWidth / 2, centre.y() - h / 2, R::kNodeWidth, h);
}

QPointF StageNode::markerCentre(const QRectF& frame) {
  return QPointF(frame.center().x(), frame.top() + R::kMarkerRow / 2);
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

void StageNode::follow(const R::NodeInputs& in) {
  const std::pair<bool, bool> state{in.flowing, in.status == DeviceStatus::asleep || !in.routed};
  R::NodeLook look = R::nodeLook(in);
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

R::NodeLook StageNode::shownLook(const R::NodeInputs& in) const {
  R::NodeLook look = R::nodeLook(in);
  // Within a look change, colours and opacity fade from the previous look.
  const double fade = KitAnimation::instant() ? 1.0 : lookFade.value(KitAnimation::now());
  if (previousLook && fade < 1.0) {
    auto mixTint = [&](R::Tint& to, const R::Tint& from) {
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

void StageNode::paint(QPainter& p, const UiContext& ctx, const SpeakerDevice& device, const R::NodeInputs& in,
                      const QRectF& frame, std::optional<std::string> trim, double t) const {
  const R::NodeLook look = shownLook(in);
  paintHalos(p, ctx, look, frame, t);
  paintBody(p, ctx, device, in, look, frame, trim);
}

QRectF StageNode::haloRect(const QRectF& frame, double t) const {
  double d = 0;
  if (level.ringOpacity(t)) d = R::haloDiameter(level.peakHold());
  const double env = level.env(t);
  if (R::glowShown(env)) d = std::max(d, R::haloDiameter(env));
  if (d <= 0) return {};
  d += 2;  // the images are a little larger and land on whole device pixels
  const QPointF c = markerCentre(frame);
  return QRectF(c.x() - d / 2, c.y() - d / 2, d, d);
}

QRectF StageNode::bodyArea(const QRectF& frame) {
  // The status line keeps its natural width and the tags sit beside the marker stack: room on
  // either side; the selection ring reaches a little above the marker row.
  return frame.adjusted(-140, -8, 140, 8);
}

void StageNode::paintHalos(QPainter& p, const UiContext& ctx, const R::NodeLook& look, const QRectF& frame,
                           double t) const {
  p.save();
  p.setOpacity(p.opacity() * look.opacity);
  const QPointF c = markerCentre(frame);

  // The peak ring, then the glow, both centred on the marker.
  const double ratio = p.device()->devicePixelRatioF();
  if (auto ring = level.ringOpacity(t)) {
    const double opacity = p.opacity();
    p.setOpacity(opacity * *ring);
    drawHalo(p, haloImage(Halo::ring, level.peakHold(), ctx.colour(D::stageLive), ratio), c);
    p.setOpacity(opacity);
  }
  const double env = level.env(t);
  if (R::glowShown(env)) {
    drawHalo(p, haloImage(Halo::glow, env, ctx.colour(D::live), ratio), c);
  }
  p.restore();
}

void StageNode::paintBody(QPainter& p, const UiContext& ctx, const SpeakerDevice& device, const R::NodeInputs& in,
                          const R::NodeLook& look, const QRectF& frame, const std::optional<std::string>& trim) const {
  p.save();
  p.setOpacity(p.opacity() * look.opacity);
  const QPointF c = markerCentre(frame);

  // The marker, scaled while hovered.
  const double scale = markerScale.value(KitAnimation::instant() ? 1e9 : KitAnimation::now());
  const double m = R::kMarkerSize * scale;
  const QRectF square(c.x() - m / 2, c.y() - m / 2, m, m);
  const QColor markerColour = tint(ctx, look.marker);
  if (look.filled) p.fillPath(roundedRect(square, 4 * scale), markerColour);
  p.setPen(strokePen(markerColour, 1.5, look.dashed ? std::optional<double>(2.5) : std::nullopt));
  p.setBrush(Qt::NoBrush);
  p.drawPath(roundedRect(square.adjusted(0.75, 0.75, -0.75, -0.75), 4 * scale - 0.75));
  const double stackHalf = in.selected ? R::kSelectionRing / 2 : R::kMarkerSize / 2;
  const double ring = KitAnimation::instant() ? (in.selected ? 1.0 : 0.0) : ringIn.value(KitAnimation::now());
  if (ring > 0) {
    p.setPen(strokePen(ctx.colour(D::stageInk, 0.4 * ring), 1));
    const double r = (R::kSelectionRing / 2 - 0.5) * (0.6 + 0.4 * ring);
    p.drawEllipse(c, r, r);
  }

  // The trim tag right of the marker stack (shown only while selected: the 30-point stack),
  // fading in and out; the state word left of it.
  const double tagIn = KitAnimation::instant() ? (trim ? 1.0 : 0.0) : trimIn.value(KitAnimation::now());
  if (const auto& tagText = trim ? trim : shownTrim; tagText && tagIn > 0) {
    QFontMetricsF fm(trimFont());
    const QString text = q(*tagText);
    const QRectF tag(c.x() - R::kSelectionRing / 2 + 26, c.y() - (fm.height() + 4) / 2, fm.horizontalAdvance(text) + 14,
                     fm.height() + 4);
    const double opacity = p.opacity();
    p.setOpacity(opacity * tagIn);
    p.fillPath(capsule(tag), ctx.colour(D::stageInk, 0.07));
    drawTextAt(p, trimFont(), ctx.colour(D::stageInk2), tag, Qt::AlignCenter, text);
    p.setOpacity(opacity);
  }
  if (!look.stateWord.empty()) {
    QFontMetricsF fm(stateFont());
    const QString text = q(look.stateWord);
    const double right = c.x() + stackHalf - 26;
    const double w = fm.horizontalAdvance(text);
    drawTextAt(p, stateFont(), tint(ctx, look.stateColour), QRectF(right - w, c.y() - fm.height() / 2, w, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, text);
  }

  // The rows under the marker.
  double y = frame.top() + R::kMarkerRow + 8;
  drawTextAt(p, badgeFont(), tint(ctx, look.badgeColour), QRectF(frame.left(), y, frame.width(), lineHeight(badgeFont())),
             Qt::AlignHCenter, q(look.badge));
  y += lineHeight(badgeFont()) + 2;
  const QString name = QFontMetricsF(nameFont()).elidedText(q(device.name), Qt::ElideRight, frame.width());
  drawTextAt(p, nameFont(), tint(ctx, look.nameColour), QRectF(frame.left(), y, frame.width(), lineHeight(nameFont())),
             Qt::AlignHCenter, name);
  y += lineHeight(nameFont()) + 1;
  // The status line keeps its natural width, even beyond the node's.
  drawTextAt(p, metaFont(), tint(ctx, look.metaColour), QRectF(frame.left(), y, frame.width(), lineHeight(metaFont())),
             Qt::AlignHCenter, q(look.metaText));

  if (dropTargeted) {
    p.setPen(strokePen(ctx.colour(D::stageLive, 0.7), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(frame.adjusted(0.75, 0.75, -0.75, -0.75), 10 - 0.75));
  }
  p.restore();
}

// ---- SoundstageView ----

SoundstageView::SoundstageView(UiContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      radarClock_(new FrameClock(this)),
      frames_(new TransitionFrames(this)),
      tips_(new RegionToolTips(this)),
      pictures_(std::make_unique<StagePictures>()) {
  // A level frame repaints the moving nodes' halos, not the whole stage.
  frames_->setDirtyRegion([this] { return movingRegion(); });
  installPaintedAccessibility();
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setMouseTracking(true);
  setAcceptDrops(acceptsRoleDrops());
  AppStore& store = *context_.store;

  // The heading column never takes the pointer.
  column_ = new QWidget(this);
  column_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new SectionLabel(context_, q(R::kRoom), Shade{&D::stageInk2}));
  column->addSpacing(6);
  heading_ = new KitText(context_, QString(), kitFont(20, FontWeight::semibold), Shade{&D::stageInk});
  column->addWidget(heading_);
  column->addSpacing(2);
  hint_ = new KitText(context_, QString(), kitFont(12), Shade{&D::stageInk2});
  column->addWidget(hint_);

  buttons_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->setSizeConstraint(QLayout::SetFixedSize);
  hidden_ = new HiddenSpeakersMenu(context_);
  selectAll_ = new StageButton(context_, q(R::kSelectAll), [&store] { store.selectAll(); });
  clear_ = new StageButton(context_, q(R::kClear), [&store] { store.selected.set({}); });
  rescan_ = new StageButton(context_, q(R::kRescan), [&store] { store.rescan(); });
  for (QWidget* w : {static_cast<QWidget*>(hidden_), static_cast<QWidget*>(selectAll_), static_cast<QWidget*>(clear_),
                     static_cast<QWidget*>(rescan_)}) {
    row->addWidget(w, 0, Qt::AlignVCenter);
  }

  key_ = new StageKey(context_);
  key_->setParent(this);
  prompt_ = new StagePrompt(context_);
  prompt_->setParent(this);

  connect(radarClock_, &FrameClock::frame, this, [this] { update(); });

  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(
        this,
        storeChanges({P::speakers, P::selected, P::tick, P::live, P::scanning, P::mode, P::listenerX, P::listenerY,
                      P::excludedDevices, P::excludedNames, P::roomWidthM, P::videoMode, P::sceneWatch, P::linkHold}),
        [this] { refresh(); });
  }
  if (context_.motion) {
    connect(context_.motion, &UiMotion::changed, this, [this] { updateRadar(); });
  }
  refresh();
}

SoundstageView::~SoundstageView() {
  nodes_.clear();  // pops a cursor a hovered node pushed
  if (listenerCursorPushed_) QGuiApplication::restoreOverrideCursor();
}

bool SoundstageView::tune() const { return context_.store->mode.get() == ConsoleMode::tune; }

bool SoundstageView::acceptsRoleDrops() const { return !SnapshotMode::enabled.load() && !context_.offscreenRender; }

StageNode* SoundstageView::node(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

void SoundstageView::refresh() {
  const AppStore& store = *context_.store;
  const auto& speakers = store.speakers.get();
  syncNodes();
  updateLevels();
  updateRadar();

  heading_->setText(q(R::headline(int(speakers.size()), store.inArrayCount())));
  hint_->setText(q(store.selectionHint()));
  hint_->setVisible(!speakers.empty());
  hidden_->setVisible(!store.excludedDevices.get().empty());
  if (hidden_->isVisibleTo(this)) hidden_->refresh();
  rescan_->setLabel(q(store.scanning.get() ? R::kScanning : R::kRescan));

  bool anyLost = false;
  for (const auto& d : speakers) anyLost = anyLost || d.status == DeviceStatus::lost;
  const bool tuneMode = tune();
  key_->refresh(anyLost, !store.zoneIDs().empty(), tuneMode);
  prompt_->setVisible(speakers.empty());
  prompt_->setScanning(store.scanning.get());
  if (!tuneMode && listenerCursorPushed_) {
    listenerCursorPushed_ = false;
    QGuiApplication::restoreOverrideCursor();
  }

  // The nodes' help texts, in drawing order (the last drawn wins).
  std::vector<RegionToolTips::Region> regions;
  for (std::size_t i : R::drawOrder(speakers)) {
    const SpeakerDevice& d = speakers[i];
    const Grade grade = store.grade(d);
    regions.push_back({nodeFrame(d.id), q(d.metaLine() + "\n" + grade.label + "\n" + grade.reason)});
  }
  tips_->setRegions(std::move(regions));
  layoutOverlays();
  repaintChanged();
}

void SoundstageView::syncNodes() {
  const AppStore& store = *context_.store;
  std::map<std::string, std::unique_ptr<StageNode>> kept;
  for (const SpeakerDevice& d : store.speakers.get()) {
    auto it = nodes_.find(d.id);
    if (it != nodes_.end()) {
      kept.emplace(d.id, std::move(it->second));
      nodes_.erase(it);
    } else {
      const R::NodeInputs in = R::nodeInputs(store, d);
      kept.emplace(d.id, std::make_unique<StageNode>(d.id, R::nodeLevel(store, d, in.flowing)));
    }
  }
  nodes_ = std::move(kept);  // the nodes left behind are dropped, popping their cursors
  std::erase_if(pictures_->bodies, [this](const auto& entry) { return !nodes_.contains(entry.first); });
}

void SoundstageView::updateLevels() {
  const AppStore& store = *context_.store;
  const double t = now();
  const bool instant = KitAnimation::instant();
  bool moving = false;
  for (const SpeakerDevice& d : store.speakers.get()) {
    StageNode* n = node(d.id);
    const R::NodeInputs in = R::nodeInputs(store, d);
    n->level.update(R::nodeLevel(store, d, in.flowing), t, instant);
    n->follow(in);
    n->followPosition(d.x, d.y, press_ && press_->dragging, context_);
    n->followTrim(in.selected && store.engine ? R::trimTag(true, store.engine->measurement(d.id).levelTrimDB)
                                              : std::nullopt,
                  context_);
    moving = moving || n->level.moving(t) || n->animating();
  }
  if (moving) startFrames();
}

void SoundstageView::startFrames() {
  frames_->start([this] {
    const double t = now();
    for (const auto& [id, n] : nodes_) {
      if (n->level.moving(t) || n->animating()) return true;
    }
    return false;
  });
}

void SoundstageView::updateRadar() {
  const bool wanted = context_.store->scanning.get() && !context_.reduceMotion();
  if (wanted == radarWanted_) return;
  radarWanted_ = wanted;
  if (wanted) radarClock_->request(this);
  else radarClock_->release(this);
  update();
}

bool SoundstageView::radarShown() const { return radarWanted_; }

QWidget* SoundstageView::statusKey() const { return key_; }
RoomWidthScrubber* SoundstageView::roomWidthScrubber() const { return key_->scrubber(); }
QWidget* SoundstageView::emptyPrompt() const { return prompt_; }

void SoundstageView::layoutOverlays() {
  const double W = width(), H = height();
  buttons_->adjustSize();
  const QSize bs = buttons_->sizeHint();
  buttons_->setGeometry(int(std::round(W - kChromePad - bs.width())), int(kChromePad), bs.width(), bs.height());
  const double columnWidth = std::max(0.0, W - 2 * kChromePad - bs.width() - kChromeSpacing);
  column_->setGeometry(int(kChromePad), int(kChromePad), int(columnWidth), column_->sizeHint().height());
  key_->adjustSize();
  const QSize ks = key_->sizeHint();
  key_->setGeometry(int(kKeyLeading), int(std::round(H - kKeyBottom - ks.height())), ks.width(), ks.height());
  const double pw = std::min(kPromptMaxWidth, W);
  const double ph = prompt_->heightFor(pw);
  prompt_->setGeometry(int(std::round((W - pw) / 2)), int(std::round((H - ph) / 2)), int(pw), int(std::ceil(ph)));
}

void SoundstageView::resizeEvent(QResizeEvent*) { refresh(); }

QRectF SoundstageView::nodeFrame(const std::string& id) const {
  for (const SpeakerDevice& d : context_.store->speakers.get()) {
    if (d.id == id) return StageNode::frame(QPointF(width() * d.x, height() * d.y));
  }
  return {};
}

QPointF SoundstageView::listenerPoint() const {
  return QPointF(width() * context_.store->listenerX.get(), height() * context_.store->listenerY.get());
}

QRectF SoundstageView::listenerRect() const {
  QFontMetricsF m(youFont());
  const double w = std::max(22.0, m.horizontalAdvance(q(R::kYou)));
  const double h = 20 + 5 + m.height();
  const QPointF L = listenerPoint();
  return QRectF(L.x() - w / 2, L.y() - h / 2, w, h);
}

std::optional<std::string> SoundstageView::nodeAt(QPointF point) const {
  const auto& speakers = context_.store->speakers.get();
  const auto order = R::drawOrder(speakers);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {  // the one drawn on top first
    const SpeakerDevice& d = speakers[*it];
    if (StageNode::frame(QPointF(width() * d.x, height() * d.y)).contains(point)) return d.id;
  }
  return std::nullopt;
}

void SoundstageView::paintBackdrop(QPainter& p, double W, double H, QPointF L) const {
  // The room outline, and the two rings clipped to it.
  const R::Rect room = R::roomRect(W, H);
  const QRectF roomRect(room.x, room.y, room.w, room.h);
  const QPainterPath roomPath = roundedRect(roomRect, kCorner);
  p.setPen(strokePen(context_.colour(D::stageInk, 0.1), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(roomPath);
  p.save();
  p.setClipPath(roomPath, Qt::IntersectClip);
  p.setPen(strokePen(context_.colour(D::stageInk, 0.05), 1));
  for (double ring : {R::kInnerRing, R::kOuterRing}) p.drawEllipse(L, ring * room.h, ring * room.h);
  p.restore();

  // The beams from the speakers that are heard to the listener.
  for (const R::Beam& beam : R::beams(*context_.store, W, H)) {
    QPen pen = strokePen(context_.colour(D::stageLive, beam.opacity), 1);
    pen.setDashPattern({1, 5});
    p.setPen(pen);
    p.drawLine(QPointF(beam.from.x, beam.from.y), L);
  }
}

void SoundstageView::paintStill(QPainter& p, double W, double H, QPointF L) const {
  p.fillPath(roundedRect(QRectF(rect()), kCorner), context_.colour(D::stage));
  paintBackdrop(p, W, H, L);
}

void SoundstageView::paintRadar(QPainter& p, double W, double H, QPointF L) const {
  // The radar sweep while scanning.
  if (!radarWanted_) return;
  const double a = R::radarAngle(radarClock_->frameTime());
  const R::Point end = R::radarEnd({L.x(), L.y()}, a, W, H);
  p.setPen(strokePen(context_.colour(D::stageInk, 0.1), 1.5));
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
  drawTextAt(p, youFont(), context_.colour(D::stageInk3), QRectF(r.left(), r.top() + 25, r.width(), r.height() - 25),
             Qt::AlignHCenter | Qt::AlignTop, q(R::kYou));
}

void SoundstageView::forEachNode(
    const std::function<void(const SpeakerDevice&, StageNode&, const R::NodeInputs&, const QRectF&,
                             const std::optional<std::string>&)>& visit) const {
  const AppStore& store = *context_.store;
  const auto& speakers = store.speakers.get();
  const double W = width(), H = height();
  for (std::size_t i : R::drawOrder(speakers)) {
    const SpeakerDevice& d = speakers[i];
    StageNode* n = node(d.id);
    if (!n) continue;
    const R::NodeInputs in = R::nodeInputs(store, d);
    std::optional<std::string> trim;
    if (in.selected && store.engine) trim = R::trimTag(true, store.engine->measurement(d.id).levelTrimDB);
    const QPointF at = n->shownPosition();
    visit(d, *n, in, StageNode::frame(QPointF(W * at.x(), H * at.y())), trim);
  }
}

void SoundstageView::setStillLayers(bool on) {
  stillLayers_ = on;
  pictures_ = std::make_unique<StagePictures>();
  update();
}

void SoundstageView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Everything is clipped to the stage's own rectangle (a glow near the edge included).
  p.setClipRect(rect());
  if (stillLayers_ && paintsPixels(p)) paintLayered(p, event->region());
  else paintDirect(p);
}

void SoundstageView::paintDirect(QPainter& p) {
  const double W = width(), H = height();
  const QPointF L = listenerPoint();
  paintStill(p, W, H, L);
  paintRadar(p, W, H, L);
  const double t = now();
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const R::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    n.paint(p, context_, d, in, frame, trim, t);
    n.paintedHalo = n.haloRect(frame, t);
  });
  paintListener(p, L);
}

// The same drawing as paintDirect, with the still parts (room, beams, each node's body, the
// listener) drawn from layers and nodes outside the region left alone.
void SoundstageView::paintLayered(QPainter& p, const QRegion& region) {
  const double W = width(), H = height();
  const double ratio = p.device()->devicePixelRatioF();
  const QPointF L = listenerPoint();
  StagePictures& pics = *pictures_;
  const Appearance appearance = context_.currentAppearance();

  StagePictures::StillKey still{size(), appearance, L, R::beams(*context_.store, W, H), ratio};
  if (!pics.stillKey || !(*pics.stillKey == still)) {
    pics.still = PaintedLayer::paint(QRectF(rect()), ratio, [&](QPainter& g) {
      g.setClipRect(rect());  // as on the stage: edges at the clip are rasterised alike
      paintStill(g, W, H, L);
    });
    pics.stillKey = std::move(still);
  }
  pics.still.draw(p);
  paintRadar(p, W, H, L);

  const double t = now();
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const R::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    const QRectF halo = n.haloRect(frame, t);
    const QRectF body = StageNode::bodyArea(frame);
    if (!region.intersects(halo.toAlignedRect()) && !region.intersects(body.toAlignedRect())) return;
    const R::NodeLook look = n.shownLook(in);
    n.paintHalos(p, context_, look, frame, t);
    n.paintedHalo = halo;
    if (n.animating()) {  // a passing look is drawn as such, not kept
      n.paintBody(p, context_, d, in, look, frame, trim);
      return;
    }
    StagePictures::BodyKey key = bodyKey(context_, n, d, in, look, frame, trim, ratio);
    auto it = pics.bodies.find(d.id);
    if (it == pics.bodies.end() || !(it->second.first == key)) {
      // The status line keeps its natural width: the layer is wide enough for it.
      const double meta = QFontMetricsF(metaFont()).horizontalAdvance(q(look.metaText));
      const double reach = std::max(0.0, (meta - frame.width()) / 2 + 4);
      const QRectF area = body.united(frame.adjusted(-reach, 0, reach, 0));
      PaintedLayer layer = PaintedLayer::paint(
          area, ratio,
          [&](QPainter& g) {
            g.setClipRect(rect());
            n.paintBody(g, context_, d, in, look, frame, trim);
          },
          true);
      it = pics.bodies.insert_or_assign(d.id, std::pair(std::move(key), std::move(layer))).first;
    }
    it->second.second.draw(p);
  });

  StagePictures::ListenerKey listener{listenerRect(), appearance, ratio};
  if (!pics.listenerKey || !(*pics.listenerKey == listener)) {
    pics.listener = PaintedLayer::paint(listenerRect().adjusted(-4, -4, 4, 4), ratio,
                                        [&](QPainter& g) {
                                          g.setClipRect(rect());
                                          paintListener(g, L);
                                        },
                                        true);
    pics.listenerKey = listener;
  }
  pics.listener.draw(p);
}

QRegion SoundstageView::haloRegion(bool movingOnly) const {
  QRegion region;
  const double t = now();
  forEachNode([&](const SpeakerDevice&, StageNode& n, const R::NodeInputs&, const QRectF& frame,
                  const std::optional<std::string>&) {
    const QRectF halo = n.haloRect(frame, t);
    const bool animating = n.animating();
    if (movingOnly && !n.level.moving(t) && !animating && !n.level.ringOpacity(t) && halo == n.paintedHalo) return;
    QRectF r = halo.united(n.paintedHalo);
    if (animating) r = r.united(StageNode::bodyArea(frame));
    if (!r.isEmpty()) region += r.toAlignedRect().adjusted(-1, -1, 1, 1);
  });
  // One rectangle: a painter clipped to a rectangle copies the layers on its fast path, one
  // clipped to a region of many rectangles does not.
  return QRegion(region.boundingRect() & rect());
}

void SoundstageView::repaintChanged() {
  const double ratio = devicePixelRatioF();
  StagePictures::Signature seen;
  const double W = width(), H = height();
  const Appearance appearance = context_.currentAppearance();
  seen.still = {size(), appearance, listenerPoint(), R::beams(*context_.store, W, H), ratio};
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const R::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    seen.bodies.push_back(bodyKey(context_, n, d, in, n.shownLook(in), frame, trim, ratio));
  });
  seen.listener = {listenerRect(), appearance, ratio};
  if (pictures_->seen && *pictures_->seen == seen) {
    // Only the meters moved: the halos' rectangles, old and new.
    const QRegion region = haloRegion(false);
    if (!region.isEmpty()) update(region);
    return;
  }
  pictures_->seen = std::move(seen);
  update();
}

// ---- pointer ----

void SoundstageView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  Press press;
  press.at = event->position();
  press.modifiers = event->modifiers();
  if (tune() && listenerRect().contains(event->position())) press.listener = true;
  else press.node = nodeAt(event->position());
  press_ = press;
}

void SoundstageView::mouseMoveEvent(QMouseEvent* event) {
  if (!press_ || !(event->buttons() & Qt::LeftButton)) {
    hoverAt(event->position());
    return;
  }
  const QPointF d = event->position() - press_->at;
  if (!press_->dragging) {
    if (!tune() || (!press_->node && !press_->listener) || !R::dragStarted(d.x(), d.y())) return;
    press_->dragging = true;
  }
  AppStore& store = *context_.store;
  const double W = std::max(1, width()), H = std::max(1, height());
  if (press_->listener) {
    if (!youBase_) youBase_ = R::Point{store.listenerX.get(), store.listenerY.get()};
    const R::Point to = R::listenerDragTarget(*youBase_, d.x(), d.y(), W, H);
    store.listenerX.set(to.x);
    store.listenerY.set(to.y);
  } else if (press_->node) {
    const std::string& id = *press_->node;
    auto base = dragBase_.find(id);
    if (base == dragBase_.end()) {
      const SpeakerDevice* device = nullptr;
      for (const auto& s : store.speakers.get()) {
        if (s.id == id) device = &s;
      }
      if (!device) return;
      base = dragBase_.emplace(id, R::Point{device->x, device->y}).first;
    }
    const R::Point to = R::speakerDragTarget(base->second, d.x(), d.y(), W, H);
    store.setPosition(id, to.x, to.y);
  }
}

void SoundstageView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !press_) return;
  const Press press = *press_;
  press_.reset();
  if (press.dragging) {
    if (press.node) dragBase_.erase(*press.node);
    youBase_.reset();
    return;
  }
  if (!press.node) return;
  const QPointF d = event->position() - press.at;
  if (R::dragStarted(d.x(), d.y())) return;  // moved away: no click
  context_.store->tapDevice(*press.node, isAdditiveClick(event->modifiers()));
}

void SoundstageView::hoverAt(QPointF point) {
  const bool tuneMode = tune();
  const auto hit = nodeAt(point);
  for (const auto& [id, n] : nodes_) {
    const bool over = hit && *hit == id;
    if (over && !n->hovering) n->hoverEnter(tuneMode);
    else if (!over && n->hovering) n->hoverLeave();
  }
  const bool overListener = tuneMode && listenerRect().contains(point);
  if (overListener && !listenerCursorPushed_) {
    listenerCursorPushed_ = true;
    QGuiApplication::setOverrideCursor(QCursor(kOpenHandCursor));
  } else if (!overListener && listenerCursorPushed_) {
    listenerCursorPushed_ = false;
    QGuiApplication::restoreOverrideCursor();
  }
  listenerHover_ = overListener;
  startFrames();  // the marker's spring
}

void SoundstageView::clearHover() {
  for (const auto& [id, n] : nodes_) {
    if (n->hovering) n->hoverLeave();
  }
  if (listenerCursorPushed_) {
    listenerCursorPushed_ = false;
    QGuiApplication::restoreOverrideCursor();
  }
  listenerHover_ = false;
  update();
}

void SoundstageView::leaveEvent(QEvent*) { clearHover(); }
void SoundstageView::hideEvent(QHideEvent*) { clearHover(); }

// ---- role drops ----

bool SoundstageView::dropStrings(const std::vector<std::string>& strings, const std::string& deviceId) {
  const auto role = R::droppedRole(strings);
  if (!role) return false;
  context_.store->dropRole(*role, deviceId);
  return true;
}

void SoundstageView::setDropTarget(const std::optional<std::string>& id) {
  for (const auto& [nodeId, n] : nodes_) n->dropTargeted = id && *id == nodeId;
  update();
}

void SoundstageView::dragEnterEvent(QDragEnterEvent* event) {
  if (!acceptsRoleDrops() || !event->mimeData()->hasFormat("text/plain")) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
}

void SoundstageView::dragMoveEvent(QDragMoveEvent* event) {
  if (!acceptsRoleDrops()) {
    event->ignore();
    return;
  }
  const auto id = nodeAt(event->position());
  setDropTarget(id);
  if (id) event->acceptProposedAction();
  else event->ignore();
}

void SoundstageView::dragLeaveEvent(QDragLeaveEvent*) { setDropTarget(std::nullopt); }

void SoundstageView::dropEvent(QDropEvent* event) {
  setDropTarget(std::nullopt);
  const auto id = acceptsRoleDrops() ? nodeAt(event->position()) : std::nullopt;
  if (!id || !event->mimeData()->hasFormat("text/plain")) {
    event->ignore();
    return;
  }
  // A plain-text drag carries one string.
  if (dropStrings({event->mimeData()->text().toStdString()}, *id)) event->acceptProposedAction();
  else event->ignore();
}

// ---- accessibility ----

std::vector<PaintedElement> SoundstageView::accessibleElements() const {
  std::vector<PaintedElement> out;
  const AppStore& store = *context_.store;
  const auto& speakers = store.speakers.get();
  for (std::size_t i : R::drawOrder(speakers)) {
    const SpeakerDevice& d = speakers[i];
    const R::NodeLook look = R::nodeLook(R::nodeInputs(store, d));
    PaintedElement e;
    e.rect = nodeFrame(d.id);
    e.name = q(look.accessibleName);
    e.value = q(look.accessibleValue);
    e.role = PaintedElement::Role::button;
    e.selected = store.selected.get().contains(d.id);
    std::weak_ptr<AppStore> weak = context_.store;
    e.press = [weak, id = d.id] {
      if (auto s = weak.lock()) s->tapDevice(id, false);
    };
    out.push_back(std::move(e));
  }
  PaintedElement listener;
  listener.rect = listenerRect();
  listener.name = q(R::kListenerName);
  out.push_back(std::move(listener));
  return out;
}
