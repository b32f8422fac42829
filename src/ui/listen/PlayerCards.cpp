/*
 * Builds the now-playing views: an artwork tile, a progress bar with an animated wave, a transport
 * row, a demo button, and a tall and a slim card that arrange them. State flows one way: a view
 * subscribes to store properties, and its refresh or repaint reads the current values again.
 * Clicks go to the store as commands, and the buttons take their new faces from the store's next
 * change. The wave is larger than the bar's row, so the bar paints it through a canvas laid over
 * another widget, the overlay host. That host has to be an ancestor of the bar by the time the
 * wave is painted.
 */
#include "ui/listen/PlayerCards.hpp"
#include "ui/bridge/QtString.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <cmath>

#include "model/SnapshotMode.hpp"
#include "platform/image/Image.hpp"
#include "store/AppStore.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/bridge/UiAppearance.hpp"

namespace N = NowPlayingRules;

namespace {


QColor qcolour(const Rgba& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a)); }

// Empty when there is no engine; callers hand the result to the text rules unchanged.
std::string sourceMode(const AppStore& store) {
  // Read with tick: the views that show it are refreshed on every meter tick.
  return store.engine ? store.engine->sourceMode() : std::string();
}

// Used for the wave's amplitude, which runs between 0 (flat, stopped) and 1 (full, playing).
const Curve kAmpFade{Curve::Easing::easeOut, 0.35};

// A painted push button with an accessible value.
class ValuedButton : public QWidget {
 public:
  explicit ValuedButton(QWidget* parent = nullptr) : QWidget(parent) { makePressable(this); }
  QString value;
};

class ValuedButtonAccessible final : public PressableAccessible {
 public:
  // Taking a ValuedButton here is what makes the static_cast in text() valid.
  explicit ValuedButtonAccessible(ValuedButton* w) : PressableAccessible(w) {}
  QString text(QAccessible::Text t) const override {
    // Qt 6.4's bridge does not publish the value text: the description carries it.
    if (t == QAccessible::Value || t == QAccessible::Description) return static_cast<ValuedButton*>(widget())->value;
    return PressableAccessible::text(t);
  }
};

// The bar: one element, "Playback position", with the times as its value.
class ProgressBarAccessible final : public QAccessibleWidget {
 public:
  explicit ProgressBarAccessible(ProgressBar* w) : QAccessibleWidget(w, QAccessible::ProgressBar) {}
  QString text(QAccessible::Text t) const override {
    // Worked out when asked for, so a reader hears the current position and not the one last
    // painted.
    if (t == QAccessible::Value) return static_cast<ProgressBar*>(widget())->accessibleValue();
    return QAccessibleWidget::text(t);
  }
};

// The class-name key is ignored: the button classes here declare no Q_OBJECT, so Qt would name
// them after a base class. The dynamic_cast tells them apart and also matches classes derived from
// ValuedButton. Null leaves the object to other factories; a returned interface belongs to Qt.
QAccessibleInterface* cardsFactory(const QString&, QObject* object) {
  if (auto* b = dynamic_cast<ValuedButton*>(object)) return new ValuedButtonAccessible(b);
  if (auto* bar = dynamic_cast<ProgressBar*>(object)) return new ProgressBarAccessible(bar);
  return nullptr;
}

// The bar, the transport row and the demo button each call this from their constructors; the
// static's initialiser runs on the first call only, so the factory is installed once per process.
void installCardsAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(cardsFactory);
    return true;
  }();
  (void)installed;
}

// One transport button: a symbol in a 30 × 30 frame whose whole rectangle takes clicks.
class TransportButtonWidget final : public ValuedButton {
 public:
  // The plain style's pressed look: the symbol dims while the button is held, easing out.
  static constexpr double kPressedOpacity = 0.75;
  static constexpr double kPressEase = 0.12;

  // The face is a snapshot: label, value, symbol and command stay fixed for the button's life, and
  // TransportRow makes new buttons when the player's state changes. The source is needed only for
  // the tooltip.
  TransportButtonWidget(UiContext& ctx, N::TransportButton face, bool controllable, const std::string& source)
      : ctx_(ctx), face_(std::move(face)), controllable_(controllable), frames_(this) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(int(N::kTransportButtonSize), int(N::kTransportButtonSize));
    setEnabled(controllable);
    setToolTip(q(N::transportHelp(face_.label, controllable, source)));
    setAccessibleName(q(face_.label));
    value = face_.value ? q(*face_.value) : QString();
  }
  // A dimmed face and a player that can't be controlled give the same faint ink.
  QColor colour() const { return ctx_.colour(face_.dim || !controllable_ ? D::ink3 : D::ink); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(press_.value(KitAnimation::now()));
    Symbols::draw(p, face_.symbol, QRectF(rect()).center(), face_.size, FontWeight::semibold, colour());
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) setPressed(true);
  }
  // Qt sends the release to the widget that took the press, even with the pointer outside it. The
  // symbol is therefore brightened first, and only then does a release outside the rectangle
  // cancel the click without sending a command.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    setPressed(false);
    if (!rect().contains(event->position().toPoint())) return;
    if (controllable_ && ctx_.store) ctx_.store->playerCommand(face_.command);
  }

 private:
  // Setting the target alone would not repaint anything: the frames keep the symbol redrawing
  // until the animation reports that it has stopped running.
  void setPressed(bool pressed) {
    ctx_.animate(press_, pressed ? kPressedOpacity : 1.0);
    frames_.start([this] { return press_.running(KitAnimation::now()); });
  }

  UiContext& ctx_;
  N::TransportButton face_;
  bool controllable_;
  AnimatedValue press_{Curve{Curve::Easing::easeOut, kPressEase}, 1.0};
  TransitionFrames frames_;
};

// The demo button's capsule: 12.5-point semibold on D.raised with a D.hair border, padded 20/8.
class DemoCapsule final : public ValuedButton {
 public:
  explicit DemoCapsule(UiContext& ctx) : ctx_(ctx) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(q(N::kPlayTheDemo));
  }
  // The capsule is sized to its label: 20 points on each side and 8 above and below, rounded up so
  // that the text is not cut. A label 71.3 points wide gives ceil(111.3) = 112. Any change of
  // label has to come through here, or the size goes stale.
  void set(const QString& label, bool bright) {
    label_ = label;
    bright_ = bright;
    QFontMetricsF m(font());
    setFixedSize(int(std::ceil(m.horizontalAdvance(label_) + 40)), int(std::ceil(m.height() + 16)));
    update();
  }
  QColor colour() const { return ctx_.colour(bright_ ? D::ink : D::ink3); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r(rect());
    p.fillPath(capsule(r), ctx_.colour(D::raised));
    p.setPen(QPen(ctx_.colour(D::hair), 1));
    // The border is 1 point wide and centred on its path, so the half-point inset keeps all of it
    // inside the widget.
    p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
    p.setFont(font());
    p.setPen(colour());
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, label_);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The hit area is the capsule and not the widget's rectangle: a release in the corners outside
    // the rounding does nothing. While DemoButton has the capsule disabled, Qt delivers no mouse
    // events to it.
    if (event->button() == Qt::LeftButton && capsule(QRectF(rect())).contains(event->position())) ctx_.store->playDemo();
  }

 private:
  // Hides QWidget::font(), so that measuring in set() and drawing in paintEvent() use the same
  // font.
  static QFont font() { return kitFont(12.5, FontWeight::semibold); }
  UiContext& ctx_;
  QString label_;
  bool bright_ = true;
};

// A layout item does not own its widget, so the two are deleted separately. For a spacer the
// widget is null and the first delete does nothing.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

}  // namespace

// The wave's canvas: an overlay child of the card, covering it and transparent for the mouse;
// it paints the bar's wave at the bar's place, 14 points beyond its row on every side.
class WaveCanvas final : public QWidget {
 public:
  // The canvas is the host's child but holds a reference to the bar, so it must not outlive the
  // bar; ~ProgressBar sees to that. It watches the host's events because no layout manages it.
  WaveCanvas(ProgressBar& bar, QWidget* host) : QWidget(host), bar_(bar), host_(host) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    host->installEventFilter(this);
    setGeometry(host->rect());
    raise();
  }
  // The wave's rectangle in the host's coordinates. With an overhang of 14, a bar 280 wide at x =
  // 20 gives x = 6 and a width of 308. mapTo() requires the host to be an ancestor of the bar; the
  // cards create the bar without a parent, so this can't be called until a layout has placed it.
  QRectF canvasRect() const {
    const QPoint at = bar_.mapTo(host_, QPoint(0, 0));
    return QRectF(at.x() - ProgressBar::kOverhang, at.y() - ProgressBar::kOverhang,
                  bar_.width() + 2 * ProgressBar::kOverhang, bar_.height() + 2 * ProgressBar::kOverhang);
  }
  // What a new frame of the wave repaints: where it is drawn now and where it was last drawn,
  // not the card it covers.
  QRegion waveRegion() const {
    // Including the last painted rectangle erases the old wave when the bar has moved. The extra
    // pixel on each side covers antialiased edges.
    return QRegion(canvasRect().toAlignedRect().adjusted(-1, -1, 1, 1)) + painted_;
  }
  void repaintWave() { update(waveRegion()); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
      setGeometry(host_->rect());
      // Children created after the canvas stack above it, as the times and the transport row do in
      // the tall card, so it is raised again once the host is shown or resized.
      raise();
    }
    // The filter only observes; returning true would keep the host from handling its own resize
    // and show events.
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    // Hiding the bar does not hide the canvas, which has a different parent, so the bar's
    // visibility is checked here.
    if (!bar_.isVisibleTo(host_)) return;
    QPainter p(this);
    painted_ = canvasRect().toAlignedRect().adjusted(-1, -1, 1, 1);
    bar_.paintWave(p, canvasRect());
  }

 private:
  ProgressBar& bar_;
  QWidget* host_;
  QRect painted_;  // the wave's rectangle at the last paint
};

// ---- ArtBlock ----

ArtBlock::ArtBlock(UiContext& context, double corner, QWidget* parent)
    : QWidget(parent), context_(context), corner_(corner) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The placeholder's text follows the source, read on the tick: a delivery repaints only when
  // the artwork or that text differs from what was drawn.
  if (context_.storeSignal) {
    context_.storeSignal->watch(this, storeChanges({StoreProp::nowArtwork, StoreProp::tick}), [this] {
      if (!painted_ || *painted_ != shown()) update();
    });
  }
}

// The layout text is filled in only when there is no artwork, so a change of source does not
// repaint a tile that is showing an image.
ArtBlock::Shown ArtBlock::shown() const {
  const AppStore& store = *context_.store;
  const auto artwork = store.nowArtwork.get();
  if (artwork && !artwork->empty()) return {artwork.get(), QString()};
  return {nullptr, q(N::sourceLayoutText(sourceMode(store)))};
}

// Returns whether the limit changed; negative sides count as 0. The early return matters because
// updateGeometry() asks for a new layout: a caller that fits the art on each layout would
// otherwise keep triggering itself.
bool ArtBlock::setMaxSide(int side) {
  side = std::max(side, 0);
  if (side == maxSide_) return false;
  maxSide_ = side;
  updateGeometry();
  update();
  return true;
}

// The largest square that fits, placed at the top left and not centred. A block 280 wide and 400
// high with a limit of 220 gives a 220-point tile.
QRectF ArtBlock::tile() const {
  const int side = std::min({width(), height(), maxSide_});
  return QRectF(0, 0, side, side);
}

void ArtBlock::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QRectF tile = this->tile();
  p.setClipPath(roundedRect(tile, corner_));
  // Recorded on each paint, as the store watcher compares against it to decide whether a repaint
  // is needed.
  painted_ = shown();
  const AppStore& store = *context_.store;
  const auto artwork = store.nowArtwork.get();
  if (artwork && !artwork->empty()) {
    // QImage borrows these bytes without copying them, so it must not be used after the artwork is
    // gone. The stride is passed explicitly because Qt would otherwise assume its own row length.
    const QImage image = QImage(artwork->rgba.data(), artwork->width, artwork->height, int(artwork->stride()),
                                QImage::Format_RGBA8888);
    // Scaled to fill and centred: the tile crops it, never letterboxes it.
    const double scale = std::max(tile.width() / image.width(), tile.height() / image.height());
    // Taking the larger ratio makes the shorter side fit exactly. A 1600 × 900 image in a
    // 200-point tile is scaled by 0.222 to about 356 × 200, and the clip path cuts about 78 points
    // from each side.
    const QSizeF size(image.width() * scale, image.height() * scale);
    p.drawImage(QRectF(tile.center() - QPointF(size.width() / 2, size.height() / 2), size), image);
    return;
  }
  QLinearGradient ground(tile.topLeft(), tile.bottomRight());
  ground.setColorAt(0, QColor::fromRgbF(0.16f, 0.16f, 0.16f, 1));
  ground.setColorAt(1, Qt::black);
  p.fillRect(tile, ground);
  p.setFont(kitFont(N::artTextSize(tile.width()), FontWeight::medium, true));
  p.setPen(QColor::fromRgbF(1, 1, 1, 0.85f));
  p.drawText(tile, Qt::AlignCenter | Qt::TextSingleLine, painted_->second);
}

// ---- ProgressBar ----

ProgressBar::ProgressBar(UiContext& context, QWidget* overlayHost, QWidget* parent)
    : QWidget(parent),
      context_(context),
      clock_(new FrameClock(this)),
      canvas_(nullptr),
      fadeFrames_(nullptr) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(kRowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  installCardsAccessibility();
  setAccessibleName(q(N::kPlaybackPosition));
  // Qt clips a widget's painting to its own rectangle, so the bar can't draw the overhanging wave
  // itself. The canvas has to exist before the fade frames and the clock connection below, which
  // are both tied to it.
  canvas_ = new WaveCanvas(*this, overlayHost);
  fadeFrames_ = new TransitionFrames(canvas_);
  fadeFrames_->setRepaint([canvas = canvas_] {
    if (canvas) canvas->update(canvas->waveRegion());
  });
  // With the canvas as the connection's context, Qt drops the connection when the canvas is
  // destroyed, and the lambda can't run without it.
  connect(clock_, &FrameClock::frame, canvas_.data(), [this] { canvas_->repaintWave(); });
  // A change of the reduced-motion setting during playback has to start or stop the frame clock at
  // once.
  if (context_.motion) connect(context_.motion, &UiMotion::changed, this, [this] { refresh(); });
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::nowPlaying, P::nowDuration, P::tick, P::live}), [this] {
      refresh();
      // The clock gives no frames while paused or with reduced motion, so the bar relies on store
      // changes to move the knob then.
      if (canvas_) canvas_->repaintWave();
    });
  }
  refresh();
}

// The canvas is a child of the overlay host, so destroying the bar would not remove it and would
// leave it with a dangling reference.
ProgressBar::~ProgressBar() { delete canvas_.data(); }

WaveCanvas* ProgressBar::canvas() const { return canvas_.data(); }

// Until nowPlaying first changes there is no animated value, and the amplitude is simply 1 or 0
// according to the store.
double ProgressBar::amp() const {
  if (amp_) return KitAnimation::instant() ? amp_->target() : amp_->value(KitAnimation::now());
  return context_.store->nowPlaying.get() ? 1.0 : 0.0;
}

QString ProgressBar::accessibleValue() const {
  const AppStore& store = *context_.store;
  return q(N::progressValue(store.nowPosition(), store.nowDuration.get()));
}

// Brings the fade and the frame clock in line with the store. It can be called any number of
// times: without a change in the playing state or the motion setting it starts nothing.
void ProgressBar::refresh() {
  const bool playing = context_.store->nowPlaying.get();
  const bool reduce = context_.reduceMotion();
  // The amplitude fades on a change of nowPlaying, not when the bar first shows.
  if (shownPlaying_ && *shownPlaying_ != playing) {
    // The first fade starts from the state being left: 0 when playback begins, 1 when it stops.
    // Later fades reuse the same value.
    if (!amp_) amp_.emplace(kAmpFade, playing ? 0.0 : 1.0);
    if (reduce || KitAnimation::instant()) {
      // Replacing the value, instead of setting a target, puts the amplitude at its end with no
      // animation.
      amp_.emplace(kAmpFade, playing ? 1.0 : 0.0);
    } else {
      amp_->setTarget(playing ? 1.0 : 0.0, KitAnimation::now());
      // The fade needs frames of its own: when playback stops, the clock is released further down
      // in this same call, while the wave still has to sink.
      fadeFrames_->start([this] { return amp_ && amp_->running(KitAnimation::now()); });
    }
  }
  shownPlaying_ = playing;
  // Frames only while playing and motion is allowed.
  const bool wanted = playing && !reduce;
  // Remembering the last request keeps request() and release() strictly paired, however often
  // refresh() runs.
  if (wanted != clockRequested_) {
    clockRequested_ = wanted;
    if (wanted) clock_->request(this);
    else clock_->release(this);
  }
}

// Called by the canvas, with r in the canvas's coordinates. Painting also advances motion_, which
// carries the wave's state from one paint to the next, so an additional call is not free of
// effects.
void ProgressBar::paintWave(QPainter& p, const QRectF& r) {
  AppStore& store = *context_.store;
  const bool reduce = context_.reduceMotion();
  const bool running = store.nowPlaying.get() && !reduce;
  const double frac = N::playedFraction(store.nowPosition(), store.nowDuration.get());
  const BusLevels bus = store.engine ? store.engine->busLevels() : BusLevels{};
  const double target = N::levelTarget(store.live.get(), SnapshotMode::enabled.load(), bus.voice, bus.left, bus.right);
  // The bar's own width without the overhang. A canvas 308 wide gives 280, and at a played
  // fraction of 0.25 the played length passed to advance() is 70. The floor at 0 covers a bar not
  // yet laid out.
  const double W = std::max(r.width() - 2 * kOverhang, 0.0);
  motion_.advance(clock_->frameTime(), running, W, frac * W, target);
  // Has to follow advance(), as the shape is derived from the updated motion_. Its points count
  // from the canvas rectangle's corner, hence the translate below.
  const N::WaveGeometry g = N::waveGeometry(r.width(), r.height(), frac, amp(), reduce, motion_);
  const N::WavePalette palette = N::wavePalette(store.nowArtAccentHue());
  const Appearance look = context_.currentAppearance();

  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.translate(r.topLeft());
  auto line = [&](const N::WaveLine& l, const N::WaveColour& c) {
    QPen pen(qcolour(c.resolve(look)), l.width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.drawLine(QPointF(l.from.x, l.from.y), QPointF(l.to.x, l.to.y));
  };
  // The order is the stacking: the remaining line at the bottom, then the wave layers, the played
  // line over them and the knob on top. Either line may be absent.
  if (g.remaining) line(*g.remaining, palette.remaining);
  for (std::size_t i = 0; i < g.layers.size(); ++i) {
    QPolygonF polygon;
    for (const auto& pt : g.layers[i]) polygon << QPointF(pt.x, pt.y);
    p.setPen(Qt::NoPen);
    p.setBrush(qcolour((i == 0 ? palette.layer0 : palette.layer1).resolve(look)));
    p.drawPolygon(polygon);
  }
  if (g.played) line(*g.played, palette.accent);
  const QPointF knob(g.knob.x, g.knob.y);
  QColor halo = qcolour(palette.halo.resolve(look));
  QColor haloEdge = halo;
  halo.setAlphaF(halo.alphaF() * 0.45f);
  // The outer stop keeps the halo's colour and drops only its alpha, so that the glow fades
  // without shifting in hue.
  haloEdge.setAlphaF(0);
  QRadialGradient gradient(knob, 14);
  gradient.setColorAt(0, halo);
  // The halo is even up to 0.55 × 14 = 7.7 points and then fades out. The white disc covers the
  // first 10 points, so only the ring from 10 to 14 shows; the accent disc leaves a white rim of
  // 2.5.
  gradient.setColorAt(0.55, halo);
  gradient.setColorAt(1, haloEdge);
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawEllipse(knob, 14, 14);
  p.setBrush(Qt::white);
  p.drawEllipse(knob, 10, 10);
  p.setBrush(qcolour(palette.accent.resolve(look)));
  p.drawEllipse(knob, 7.5, 7.5);
  p.restore();
}

// ---- TransportRow ----

TransportRow::TransportRow(UiContext& context, bool compact, QWidget* parent)
    : QWidget(parent), context_(context), compact_(compact) {
  installCardsAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(int(N::transportSpacing(compact)));
  // Ties the row's size to its buttons, so it adjusts itself when refresh() replaces them and the
  // card can centre it.
  row->setSizeConstraint(QLayout::SetFixedSize);
  if (context_.storeSignal) {
    using P = StoreProp;
    // The tick is not among these: refresh() deletes the buttons, so a rebuild on each tick would
    // take away a button that is being held down.
    context_.storeSignal->watch(
        this, storeChanges({P::nowPlaying, P::nowShuffle, P::nowRepeat, P::nowControllable, P::nowSource}),
        [this] { refresh(); });
  }
  refresh();
}

// Rebuilds the row from nothing, since a button can't change its face. Pointers returned earlier
// by buttons() are invalid afterwards.
void TransportRow::refresh() {
  const AppStore& store = *context_.store;
  clearLayout(layout());
  const bool controllable = store.nowControllable.get();
  for (const auto& face :
       N::transportButtons(compact_, store.nowPlaying.get(), store.nowShuffle.get(), store.nowRepeat.get())) {
    layout()->addWidget(new TransportButtonWidget(context_, face, controllable, store.nowSource.get()));
  }
}

std::vector<QWidget*> TransportRow::buttons() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < layout()->count(); ++i) out.push_back(layout()->itemAt(i)->widget());
  return out;
}

// ---- DemoButton ----

DemoButton::DemoButton(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  installCardsAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  button_ = new DemoCapsule(context_);
  caption_ = new KitText(context_, QString(), kitFont(11), Shade{&D::ink3});
  column->addWidget(button_, 0, Qt::AlignHCenter);
  column->addWidget(caption_, 0, Qt::AlignHCenter);
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::demoPlaying, P::demoStarting, P::speakers}), [this] { refresh(); });
  }
  refresh();
}

void DemoButton::refresh() {
  const AppStore& store = *context_.store;
  const bool has = N::hasSpeakers(store.speakers.get());
  const bool busy = store.demoPlaying.get() || store.demoStarting.get();
  // The cast holds because the constructor puts nothing but a DemoCapsule in button_. Brightness
  // follows the speakers alone, while the enabled state below also takes the demo's own state into
  // account.
  static_cast<DemoCapsule*>(button_)->set(q(N::demoLabel(busy)), has);
  button_->setEnabled(N::demoEnabled(store.demoPlaying.get(), store.demoStarting.get(), has));
  button_->setToolTip(q(N::demoHelp(has)));
  caption_->setText(q(N::demoCaption(has)));
}

// ---- ListenPlayerCard ----

ListenPlayerCard::ListenPlayerCard(UiContext& context, QWidget* parent, QWidget* overlayHost)
    : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  art_ = new ArtBlock(context_, 12);
  column->addWidget(art_);
  column->addSpacing(12);
  title_ = new KitText(context_, QString(), kitFont(15, FontWeight::bold), Shade{&D::ink});
  column->addWidget(title_);
  column->addSpacing(2);
  subtitle_ = new KitText(context_, QString(), kitFont(11.5), Shade{&D::ink2});
  column->addWidget(subtitle_);
  column->addSpacing(16);
  // The bar spans the card's full width, as the column has no margins. With the card itself as
  // host, the wave's overhang is cut off at the left and right edges; a larger host leaves room
  // for it.
  bar_ = new ProgressBar(context_, overlayHost ? overlayHost : this);
  column->addWidget(bar_);
  column->addSpacing(11);
  auto* times = new QHBoxLayout;
  times->setContentsMargins(0, 0, 0, 0);
  const QFont mono = kitFont(9, FontWeight::regular, true);
  elapsed_ = new KitText(context_, QString(), mono, Shade{&D::ink3});
  badge_ = new KitText(context_, QString(), kitFont(9, FontWeight::regular, true, 0.8), Shade{&D::ink3});
  remaining_ = new KitText(context_, QString(), mono, Shade{&D::ink3});
  times->addWidget(elapsed_);
  times->addStretch(1);
  // The equal stretches share the free space on both sides of the badge, and the fixed 4 points
  // keep it off the times when space runs out.
  times->addSpacing(4);
  times->addWidget(badge_);
  times->addSpacing(4);
  times->addStretch(1);
  times->addWidget(remaining_);
  column->addLayout(times);
  column->addSpacing(10);
  transport_ = new TransportRow(context_, false);
  column->addWidget(transport_, 0, Qt::AlignHCenter);
  column->addSpacing(14);
  demo_ = new DemoButton(context_);
  column->addWidget(demo_, 0, Qt::AlignHCenter);
  if (context_.storeSignal) {
    using P = StoreProp;
    // The tick is needed for more than the times: the source mode comes from the engine and not
    // from a store property, so a change of it announces itself in no other way here.
    context_.storeSignal->watch(this,
                                storeChanges({P::nowTitle, P::nowArtist, P::nowAlbum, P::nowPlaying, P::nowDuration,
                                              P::tick, P::nowPositionBase, P::nowPositionAt}),
                                [this] { refresh(); });
  }
  refresh();
}

void ListenPlayerCard::refresh() {
  const AppStore& store = *context_.store;
  const std::string mode = sourceMode(store);
  title_->setText(q(N::cardTitle(store.nowTitle.get())));
  subtitle_->setText(q(N::listenSubtitle(store.nowArtist.get(), store.nowAlbum.get(), mode)));
  const double position = store.nowPosition(), duration = store.nowDuration.get();
  elapsed_->setText(q(N::mmss(position)));
  remaining_->setText(q(N::remainingText(position, duration)));
  const auto badge = N::discreteBadge(mode, store.isAtmos());
  badge_->setVisible(badge.has_value());
  badge_->setText(badge ? q(*badge) : QString());
  // The demo is offered only with no title and nothing playing; a playing track without a title
  // hides it too.
  demo_->setVisible(store.nowTitle.get().empty() && !store.nowPlaying.get());
}

// Accepting the press and the release stops Qt from passing them on to the parent, so a click on
// the card does not act on what lies behind it.
void ListenPlayerCard::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ListenPlayerCard::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// ---- SlimPlayerCard ----

SlimPlayerCard::SlimPlayerCard(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(14);
  auto* art = new ArtBlock(context_, 8);
  art->setFixedSize(56, 56);
  row->addWidget(art, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  title_ = new KitText(context_, QString(), kitFont(13, FontWeight::semibold), Shade{&D::ink});
  artist_ = new KitText(context_, QString(), kitFont(11), Shade{&D::ink2});
  time_ = new KitText(context_, QString(), kitFont(9.5, FontWeight::regular, true), Shade{&D::ink3});
  line->addWidget(title_);
  line->addWidget(artist_);
  line->addStretch(1);
  line->addSpacing(4);
  line->addWidget(time_);
  column->addLayout(line);
  column->addSpacing(13);
  // The card can be its own overlay host: the 14-point row spacing on either side of the bar's
  // column is as wide as the wave's overhang.
  bar_ = new ProgressBar(context_, this);
  column->addWidget(bar_);
  row->addLayout(column, 1);
  transport_ = new TransportRow(context_, true);
  row->addWidget(transport_, 0, Qt::AlignVCenter);
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this,
                                storeChanges({P::nowTitle, P::nowArtist, P::nowPlaying, P::nowDuration, P::tick,
                                              P::nowPositionBase, P::nowPositionAt}),
                                [this] { refresh(); });
  }
  refresh();
}

void SlimPlayerCard::refresh() {
  const AppStore& store = *context_.store;
  title_->setText(q(N::cardTitle(store.nowTitle.get())));
  artist_->setText(q(store.nowArtist.get()));
  // Hiding an empty artist also removes its spacing from the line, so no gap is left after the
  // title.
  artist_->setVisible(!store.nowArtist.get().empty());
  time_->setText(q(N::slimTimeText(store.nowPosition(), store.nowDuration.get())));
}

void SlimPlayerCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The widget is translucent, so the corners outside the rounding show what is behind the card.
  p.fillPath(roundedRect(QRectF(rect()), 12), context_.colour(D::surface));
}
