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
#include "ui/PixelTarget.hpp"
#include "ui/SharedControls.hpp"
#include "ui/StageControls.hpp"
#include "ui/StageDrawing.hpp"
#include "ui/StageOverlays.hpp"
#include "ui/StoreSignal.hpp"
#include "ui/UiAppearance.hpp"



// ---- the still pictures ----

// The stage's still parts as layers, each with what it was painted from; painting on pixels
// draws a layer again while its inputs stay the same.
struct StagePictures {
  struct StillKey {
    QSize size;
    Appearance appearance = Appearance::light;
    QPointF listener;
    std::vector<StageRules::Beam> beams;
    double ratio = 1;
    int factor = 1;  // the layers' magnification (see magnification())
    bool operator==(const StillKey&) const = default;
  };
  struct BodyKey {
    std::string id;
    StageRules::NodeLook look;
    std::string name;
    std::optional<std::string> trim;
    QRectF frame;
    bool selected = false;
    double ring = 0;
    double scale = 1;
    bool dropTargeted = false;
    Appearance appearance = Appearance::light;
    double ratio = 1;
    int factor = 1;
    bool operator==(const BodyKey&) const = default;
  };
  struct ListenerKey {
    QRectF rect;
    Appearance appearance = Appearance::light;
    double ratio = 1;
    int factor = 1;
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

// Everything of the stage but its rounded corners, as a child the stage draws. It is opaque, so
// the window paints nothing beneath it: a level frame costs the stage's own drawing there, not
// the window's background first. The corners, where what lies beneath shows through, stay the
// stage's own to paint. It takes no pointer (the stage below it gets it) and is made before the
// stage's other children, so it lies under them.
class StageOpaquePart final : public QWidget {
 public:
  explicit StageOpaquePart(SoundstageView& stage) : QWidget(&stage), stage_(stage) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    // A recording device gets the whole drawing from the stage's own paint.
    if (!paintsPixels(p)) return;
    stage_.paintStage(p, event->region());
  }

 private:
  SoundstageView& stage_;
};

// ---- SoundstageView ----

SoundstageView::SoundstageView(UiContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      radarClock_(new FrameClock(this)),
      frames_(new TransitionFrames(this)),
      tips_(new RegionToolTips(this)),
      pictures_(std::make_unique<StagePictures>()),
      opaquePart_(new StageOpaquePart(*this)) {
  // A level frame repaints the moving nodes' halos, not the whole stage.
  frames_->setRepaint([this] { repaintRegion(movingRegion()); });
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
  column->addWidget(new SectionLabel(context_, q(StageRules::kRoom), Shade{&D::stageInk2}));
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
  selectAll_ = new StageButton(context_, q(StageRules::kSelectAll), [&store] { store.selectAll(); });
  clear_ = new StageButton(context_, q(StageRules::kClear), [&store] { store.selected.set({}); });
  rescan_ = new StageButton(context_, q(StageRules::kRescan), [&store] { store.rescan(); });
  for (QWidget* w : {static_cast<QWidget*>(hidden_), static_cast<QWidget*>(selectAll_), static_cast<QWidget*>(clear_),
                     static_cast<QWidget*>(rescan_)}) {
    row->addWidget(w, 0, Qt::AlignVCenter);
  }

  key_ = new StageKey(context_);
  key_->setParent(this);
  prompt_ = new StagePrompt(context_);
  prompt_->setParent(this);

  connect(radarClock_, &FrameClock::frame, this, [this] { repaintWhole(); });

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
  readNodes();
  updateLevels();
  updateRadar();

  heading_->setText(q(StageRules::headline(int(speakers.size()), store.inArrayCount())));
  hint_->setText(q(store.selectionHint()));
  hint_->setVisible(!speakers.empty());
  hidden_->setVisible(!store.excludedDevices.get().empty());
  if (hidden_->isVisibleTo(this)) hidden_->refresh();
  rescan_->setLabel(q(store.scanning.get() ? StageRules::kScanning : StageRules::kRescan));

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
  for (std::size_t i : StageRules::drawOrder(speakers)) {
    const SpeakerDevice& d = speakers[i];
    const Grade grade = store.grade(d);
    regions.push_back({nodeFrame(d.id), q(d.metaLine() + "\n" + grade.label + "\n" + grade.reason)});
  }
  tips_->setRegions(std::move(regions));
  layoutOverlays();
  placeOpaquePart();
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
      const StageRules::NodeInputs in = StageRules::nodeInputs(store, d);
      kept.emplace(d.id, std::make_unique<StageNode>(d.id, StageRules::nodeLevel(store, d, in.flowing)));
    }
  }
  nodes_ = std::move(kept);  // the nodes left behind are dropped, popping their cursors
  std::erase_if(pictures_->bodies, [this](const auto& entry) { return !nodes_.contains(entry.first); });
}

void SoundstageView::readNodes() {
  const AppStore& store = *context_.store;
  const auto& speakers = store.speakers.get();
  // Read again on every meter tick: the entries are assigned over (keeping their strings'
  // storage), not made anew.
  const std::vector<std::size_t> order = StageRules::drawOrder(speakers);
  drawn_.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const SpeakerDevice& d = speakers[order[k]];
    DrawnNode& entry = drawn_[k];
    entry.device = d;
    entry.in = StageRules::nodeInputs(store, d);
    entry.trim.reset();
    if (entry.in.selected && store.engine) entry.trim = StageRules::trimTag(true, store.engine->measurement(d.id).levelTrimDB);
  }
}

void SoundstageView::updateLevels() {
  const AppStore& store = *context_.store;
  const double t = StageDrawing::now();
  const bool instant = KitAnimation::instant();
  bool moving = false;
  for (const DrawnNode& entry : drawn_) {
    const SpeakerDevice& d = entry.device;
    StageNode* n = node(d.id);
    n->level.update(StageRules::nodeLevel(store, d, entry.in.flowing), t, instant);
    n->follow(entry.in);
    n->followPosition(d.x, d.y, press_ && press_->dragging, context_);
    n->followTrim(entry.trim, context_);
    moving = moving || n->level.moving(t) || n->animating();
  }
  if (moving) startFrames();
}

void SoundstageView::startFrames() {
  // Levels following the meter ticks take every other beat; a marker's or look's motion every beat.
  bool animating = false;
  for (const auto& [id, n] : nodes_) animating = animating || n->animating();
  frames_->setPace(animating ? TransitionFrames::Pace::smooth : TransitionFrames::Pace::level);
  frames_->start([this] {
    const double t = StageDrawing::now();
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
  repaintWhole();
}

bool SoundstageView::radarShown() const { return radarWanted_; }

QWidget* SoundstageView::statusKey() const { return key_; }
RoomWidthScrubber* SoundstageView::roomWidthScrubber() const { return key_->scrubber(); }
QWidget* SoundstageView::emptyPrompt() const { return prompt_; }

void SoundstageView::layoutOverlays() {
  const double W = width(), H = height();
  buttons_->adjustSize();
  const QSize bs = buttons_->sizeHint();
  buttons_->setGeometry(int(std::round(W - StageDrawing::kChromePad - bs.width())), int(StageDrawing::kChromePad), bs.width(), bs.height());
  const double columnWidth = std::max(0.0, W - 2 * StageDrawing::kChromePad - bs.width() - StageDrawing::kChromeSpacing);
  // The column is as wide as its text at most: a meter frame's halos that reach the stage's top
  // then repaint it only where its text is.
  const QSize cs = column_->sizeHint();
  column_->setGeometry(int(StageDrawing::kChromePad), int(StageDrawing::kChromePad), std::min(int(columnWidth), cs.width()),
                       cs.height());
  key_->adjustSize();
  const QSize ks = key_->sizeHint();
  key_->setGeometry(int(StageDrawing::kKeyLeading), int(std::round(H - StageDrawing::kKeyBottom - ks.height())), ks.width(), ks.height());
  // The empty prompt is laid out only while shown (the refresh that shows it lays it out): its
  // height needs its text laid out, on every meter tick otherwise.
  if (!prompt_->isVisibleTo(this)) return;
  const double pw = std::min(StageDrawing::kPromptMaxWidth, W);
  const double ph = prompt_->heightFor(pw);
  prompt_->setGeometry(int(std::round((W - pw) / 2)), int(std::round((H - ph) / 2)), int(pw), int(std::ceil(ph)));
}

void SoundstageView::resizeEvent(QResizeEvent*) { refresh(); }

void SoundstageView::showEvent(QShowEvent*) {
  placeOpaquePart();
  haloTime_ = StageDrawing::now();  // shown again: the halos as they are now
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
  if (!youSize_) {  // the label is the same text in the same font: measured once
    QFontMetricsF m(StageDrawing::youFont());
    youSize_ = QSizeF(std::max(22.0, m.horizontalAdvance(q(StageRules::kYou))), 20 + 5 + m.height());
  }
  const double w = youSize_->width(), h = youSize_->height();
  const QPointF L = listenerPoint();
  return QRectF(L.x() - w / 2, L.y() - h / 2, w, h);
}

std::optional<std::string> SoundstageView::nodeAt(QPointF point) const {
  const auto& speakers = context_.store->speakers.get();
  const auto order = StageRules::drawOrder(speakers);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {  // the one drawn on top first
    const SpeakerDevice& d = speakers[*it];
    if (StageNode::frame(QPointF(width() * d.x, height() * d.y)).contains(point)) return d.id;
  }
  return std::nullopt;
}

void SoundstageView::paintBackdrop(QPainter& p, double W, double H, QPointF L) const {
  // The room outline, and the two rings clipped to it.
  const StageRules::Rect room = StageRules::roomRect(W, H);
  const QRectF roomRect(room.x, room.y, room.w, room.h);
  const QPainterPath roomPath = roundedRect(roomRect, StageDrawing::kCorner);
  p.setPen(StageDrawing::strokePen(context_.colour(D::stageInk, 0.1), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(roomPath);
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

void SoundstageView::forEachNode(
    const std::function<void(const SpeakerDevice&, StageNode&, const StageRules::NodeInputs&, const QRectF&,
                             const std::optional<std::string>&)>& visit) const {
  const double W = width(), H = height();
  for (const DrawnNode& entry : drawn_) {
    StageNode* n = node(entry.device.id);
    if (!n) continue;
    const QPointF at = n->shownPosition();
    visit(entry.device, *n, entry.in, StageNode::frame(QPointF(W * at.x(), H * at.y())), entry.trim);
  }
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
  forEachNode([&](const SpeakerDevice& d, StageNode& n, const StageRules::NodeInputs& in, const QRectF& frame,
                  const std::optional<std::string>& trim) {
    seen.bodies.push_back(bodyKey(context_, n, d, in, n.shownLook(in), frame, trim, ratio, 1));
  });
  seen.listener = {listenerRect(), appearance, ratio};
  if (pictures_->seen && *pictures_->seen == seen) {
    // Only the meters moved: the halos' rectangles, old and new.
    const QRegion region = haloRegion();
    if (!region.isEmpty()) repaintRegion(region);
    return;
  }
  pictures_->seen = std::move(seen);
  repaintWhole();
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
    if (!tune() || (!press_->node && !press_->listener) || !StageRules::dragStarted(d.x(), d.y())) return;
    press_->dragging = true;
  }
  AppStore& store = *context_.store;
  const double W = std::max(1, width()), H = std::max(1, height());
  if (press_->listener) {
    if (!youBase_) youBase_ = StageRules::Point{store.listenerX.get(), store.listenerY.get()};
    const StageRules::Point to = StageRules::listenerDragTarget(*youBase_, d.x(), d.y(), W, H);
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
      base = dragBase_.emplace(id, StageRules::Point{device->x, device->y}).first;
    }
    const StageRules::Point to = StageRules::speakerDragTarget(base->second, d.x(), d.y(), W, H);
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
  if (StageRules::dragStarted(d.x(), d.y())) return;  // moved away: no click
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
  repaintWhole();
}

void SoundstageView::leaveEvent(QEvent*) { clearHover(); }
void SoundstageView::hideEvent(QHideEvent*) { clearHover(); }

// ---- role drops ----

bool SoundstageView::dropStrings(const std::vector<std::string>& strings, const std::string& deviceId) {
  const auto role = StageRules::droppedRole(strings);
  if (!role) return false;
  context_.store->dropRole(*role, deviceId);
  return true;
}

void SoundstageView::setDropTarget(const std::optional<std::string>& id) {
  for (const auto& [nodeId, n] : nodes_) n->dropTargeted = id && *id == nodeId;
  repaintWhole();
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
  for (std::size_t i : StageRules::drawOrder(speakers)) {
    const SpeakerDevice& d = speakers[i];
    const StageRules::NodeLook look = StageRules::nodeLook(StageRules::nodeInputs(store, d));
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
  listener.name = q(StageRules::kListenerName);
  out.push_back(std::move(listener));
  return out;
}
