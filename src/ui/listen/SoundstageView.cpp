#include "ui/listen/SoundstageView.hpp"
#include "ui/bridge/QtString.hpp"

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
#include "ui/paint/FrameClock.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/paint/PaintedLayer.hpp"
#include "ui/listen/SoundstagePainting.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/listen/StageControls.hpp"
#include "ui/listen/StageDrawing.hpp"
#include "ui/listen/StageOverlays.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiAppearance.hpp"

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

  heading_->setText(q(StageRules::headline(store.nearbyCount(), store.inArrayCount())));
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
  for (const DrawnNode& entry : drawn_) {
    const SpeakerDevice& d = entry.device;
    regions.push_back({nodeFrame(d.id), q(d.metaLine() + "\n" + entry.grade.label + "\n" + entry.grade.reason)});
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
    entry.grade = store.grade(d);
    entry.in = StageRules::nodeInputs(store, d, entry.grade);
    entry.trim.reset();
    if (entry.in.selected && store.engine) entry.trim = StageRules::trimTag(true, store.engine->heldMeasurement(d.id).levelTrimDB);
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
  // Levels following the meter ticks take every fourth beat; a marker's or look's motion every beat.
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
