/*
 * Turns pointer input on a round pad into voicing writes to the store, and paints the pad. The
 * area widget tells label clicks from disc drags and takes its geometry and colours from the pad,
 * so painting, hit tests, tool tips and accessibility agree. A drag or snap sets point_ at once,
 * writes to the store and ends in refresh(), which updates the caption and keeps frames coming;
 * the drawn knob trails behind through shownX_ and shownY_. In the other direction, a change of
 * selection may move the point, while a change of speakers or live state only refreshes what is
 * shown.
 */
#include "ui/tune/VoicingPad.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"

namespace V = VoicingPadLogic;

namespace {

// Label centres sit this far inside the rim, so labels overlap the disc and have to be hit-tested
// before it.
constexpr double kLabelInset = 26;
constexpr double kLabelPadX = 14;
constexpr double kLabelPadY = 8;
constexpr double kCentreDot = 3;
// Halo diameter at full drag; the painted radius grows from 12.8 as a drag begins to 32.
constexpr double kHalo = 64;
constexpr double kKnobDragging = 22;
constexpr double kKnobResting = 18;
constexpr double kRing = 1.5;
const Spring kDragSpring{0.15, 0.85};
const Spring kSnapSpring{0.32, 0.75};
const Spring kDraggingSpring{0.28, 0.7};
const Curve kPoleEase{Curve::Easing::easeOut, 0.15};


// Used both to paint a label and to measure it in poleLabelRect(); two different fonts would put
// the text off its box.
QFont padLabelFont(bool active) { return kitFont(12, active ? FontWeight::semibold : FontWeight::regular); }

}  // namespace

// The pad region: the disc, the centre dot, the pole labels and the knob. Only the disc takes
// the drag and the double click; the labels are buttons of their own.
class VoicingPadArea final : public QWidget, public PaintedElements {
 public:
  explicit VoicingPadArea(VoicingPad& pad) : pad_(pad), tips_(new RegionToolTips(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedHeight(VoicingPad::kPadHeight);
    setMinimumWidth(VoicingPad::kPadHeight);
    installPaintedAccessibility();
  }

  std::vector<PaintedElement> accessibleElements() const override {
    std::vector<PaintedElement> out;
    for (const auto& pole : V::poles) {
      PaintedElement e;
      e.rect = pad_.poleLabelRect(pole.preset);
      e.name = q(pole.label) + QStringLiteral(" voicing");
      e.role = PaintedElement::Role::button;
      e.selected = pad_.nearestPole() == pole.preset;
      // The pole is captured by value, so the callback doesn't depend on the loop's reference.
      e.press = [this, pole] { pad_.snap(pole.direction, pole.preset); };
      out.push_back(std::move(e));
    }
    return out;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    UiContext& ctx = pad_.context_;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QPointF c = pad_.centre();
    const double r = pad_.radius();
    // The disc with its border inside the edge.
    p.setPen(Qt::NoPen);
    p.setBrush(ctx.colour(D::raised));
    p.drawEllipse(c, r, r);
    p.setPen(QPen(ctx.colour(D::hair), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r - 0.5, r - 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(ctx.colour(D::ink3));
    p.drawEllipse(c, kCentreDot / 2, kCentreDot / 2);

    // Pole labels.
    const auto nearest = pad_.nearestPole();
    // Rebuilt at each paint, because the label boxes move with the width and change size with the
    // font weight.
    std::vector<RegionToolTips::Region> regions;
    for (const auto& pole : V::poles) {
      const bool active = nearest == pole.preset;
      p.setFont(padLabelFont(active));
      // The colour follows the eased amount, while the font weight switches as soon as the nearest
      // pole changes.
      p.setPen(blend(ctx.colour(D::ink3), ctx.colour(D::ink), pad_.poleActive(pole.preset)));
      const QRectF rect = pad_.poleLabelRect(pole.preset);
      p.drawText(rect, Qt::AlignCenter, q(pole.label));
      regions.push_back({rect, q(V::caption(pole.preset))});
    }
    tips_->setRegions(std::move(regions));

    // The knob.
    const double now = KitAnimation::now();
    const double drag = pad_.dragAmount_.value(now);
    const QPointF k = pad_.knobCentre();
    if (drag > 0.001) {
      const double halo = kHalo * (0.4 + 0.6 * drag) / 2;
      // The clamp keeps the opacity within 0 … 0.1 should the drag spring overshoot its target.
      p.setBrush(ctx.colour(D::ink, 0.1 * std::clamp(drag, 0.0, 1.0)));
      p.drawEllipse(k, halo, halo);
    }
    const double d = pad_.knobDiameter();
    p.setBrush(pad_.knobFill());
    p.drawEllipse(k, d / 2, d / 2);
    if (ctx.store && ctx.store->live.get()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(ctx.colour(D::live), kRing));
      // A stroke straddles its path, so the path is drawn in by half the pen: a resting knob of 18
      // gets a ring of radius 8.25 and keeps its outer size.
      p.drawEllipse(k, d / 2 - kRing / 2, d / 2 - kRing / 2);
    }
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    const QPointF at = event->position();
    for (const auto& pole : V::poles) {
      if (pad_.poleLabelRect(pole.preset).contains(at)) {
        pressedLabel_ = pole.preset;
        return;
      }
    }
    if (!onDisc(at)) return;
    dragging_ = true;
    // The press is already the first step of the drag, so a plain click on the disc moves the
    // point and writes the voicing.
    pad_.dragChanged(at);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (dragging_) pad_.dragChanged(event->position());
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (pressedLabel_) {
      const Preset preset = *pressedLabel_;
      pressedLabel_.reset();
      // A label acts only if the release is still inside it; sliding off first cancels the click.
      if (pad_.poleLabelRect(preset).contains(event->position())) pad_.snap(V::pole(preset).direction, preset);
      return;
    }
    if (!dragging_) return;
    dragging_ = false;
    pad_.dragEnded();
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    for (const auto& pole : V::poles) {
      if (pad_.poleLabelRect(pole.preset).contains(event->position())) {
        pressedLabel_ = pole.preset;  // a quick second click on a label is one more click
        return;
      }
    }
    if (!onDisc(event->position())) return;
    // Neither dragging_ nor pressedLabel_ is set on this path, so the release that follows the
    // double click does nothing more.
    pad_.snap(V::PadPoint{0, 0}, std::nullopt);
  }

 private:
  // The rim counts as disc: at radius 120 an offset of (72, 96) is exactly 120 away and still
  // hits. The widget's corners don't.
  bool onDisc(QPointF at) const {
    const QPointF c = pad_.centre();
    return std::hypot(at.x() - c.x(), at.y() - c.y()) <= pad_.radius();
  }

  VoicingPad& pad_;
  RegionToolTips* tips_;
  std::optional<Preset> pressedLabel_;
  // The area's own flag, set on press; the pad's dragging_ is set by the first dragChanged() and
  // marks where the undo step is taken.
  bool dragging_ = false;
};

VoicingPad::VoicingPad(UiContext& context, PadPoint point, QWidget* parent)
    : QWidget(parent),
      context_(context),
      point_(point),
      shownX_(kDragSpring, point.x),
      shownY_(kDragSpring, point.y),
      dragAmount_(kDraggingSpring, 0),
      poleActive_{AnimatedValue(kPoleEase, 0), AnimatedValue(kPoleEase, 0), AnimatedValue(kPoleEase, 0),
                  AnimatedValue(kPoleEase, 0)} {
  // Jumps rather than animates, so the label nearest the starting point looks active from the
  // first paint.
  for (std::size_t i = 0; i < V::poles.size(); ++i) poleActive_[i].jumpTo(nearestPole() == V::poles[i].preset ? 1 : 0);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  area_ = new VoicingPadArea(*this);
  column->addWidget(area_);
  caption_ = new WrappingText(context_, kitFont(11.5), Shade{&D::ink2}, 0, 2, Qt::AlignHCenter);
  column->addWidget(caption_);
  note_ = new WrappingText(context_, kitFont(10.5), Shade{&D::ink3}, 0, 0, Qt::AlignHCenter);
  note_->setText(q(V::kCustomNote));
  column->addWidget(note_);
  frames_ = new TransitionFrames(area_);

  if (context_.storeSignal) {
    using P = StoreProp;
    // Only a new selection can move the point to a preset's pole. Speaker changes just refresh, so
    // a voicing written by a drag doesn't pull the knob away through this watch.
    context_.storeSignal->watch(this, storeChanges({P::selected}), [this] { syncToPreset(); });
    context_.storeSignal->watch(this, storeChanges({P::speakers, P::live}), [this] { refresh(); });
  }
  syncToPreset();
  refresh();
}

// Needs a store in the context; the constructor already gets here through syncToPreset().
std::vector<SpeakerDevice> VoicingPad::targets() const {
  AppStore& store = *context_.store;
  return V::targets(store.speakers.get(), store.selectionDevices(), !store.selected.get().empty());
}

// With nothing selected the pad speaks for the whole array, so the array's preset is asked for
// instead of the selection's.
std::optional<Preset> VoicingPad::sharedPreset() const {
  AppStore& store = *context_.store;
  return store.selected.get().empty() ? store.arrayPreset() : store.linkedPreset();
}

std::optional<Preset> VoicingPad::nearestPole() const { return V::nearestPole(point_); }

bool VoicingPad::selectionIsCustom() const { return V::selectionIsCustom(targets()); }

bool VoicingPad::selectionIsMixed() const { return V::selectionIsMixed(targets(), sharedPreset()); }

void VoicingPad::syncToPreset() {
  if (auto preset = sharedPreset()) setPoint(V::pole(*preset).direction, std::nullopt);
  refresh();
}

// The undo step is pushed before the voicing is applied, so that it can hold the state from before
// the snap. Without a preset the even mix is applied whatever `to` is, so such a caller has to
// pass the origin, as the double click does.
void VoicingPad::snap(PadPoint to, std::optional<Preset> preset) {
  AppStore& store = *context_.store;
  setPoint(to, kSnapSpring);
  store.pushUndo(std::string(V::kUndoTag));
  if (!preset) {
    store.applyVoicing(V::blend(PadPoint{0, 0}));
  } else if (!store.selected.get().empty()) {
    store.applyPreset(*preset);
  } else {
    store.applyPresetToArray(*preset);
  }
  V::storePoint(Settings::standard(), to);
  refresh();
}

void VoicingPad::dragChanged(QPointF location) {
  AppStore& store = *context_.store;
  const double now = KitAnimation::now();
  // Runs once per drag, so a whole drag costs one undo step however many moves follow.
  if (!dragging_) {
    dragging_ = true;
    dragAmount_ = AnimatedValue(kDraggingSpring, dragAmount_.value(now));
    context_.animate(dragAmount_, 1);
    store.pushUndo(std::string(V::kUndoTag));
  }
  const QPointF c = centre();
  const PadPoint p = V::pointFromPointer(location.x(), location.y(), c.x(), c.y(), radius());
  setPoint(p, kDragSpring);
  // The voicing is blended from the pointer's point, not from the springing one, so the sound
  // doesn't wait for the animation.
  store.applyVoicing(V::blend(p));
  refresh();
}

void VoicingPad::dragEnded() {
  dragging_ = false;
  // Starts from the amount reached so far: a short drag let go at 0.5 shrinks the knob from there
  // instead of jumping to full size first.
  dragAmount_ = AnimatedValue(kSnapSpring, dragAmount_.value(KitAnimation::now()));
  context_.animate(dragAmount_, 0);
  V::storePoint(Settings::standard(), point_);
  refresh();
}

// point_ takes the new value at once in either case; only the drawn position may lag. Without a
// spring, or with reduced motion, the drawn values are rebuilt already at rest on p.
void VoicingPad::setPoint(PadPoint p, std::optional<Spring> spring) {
  point_ = p;
  const double now = KitAnimation::now();
  if (!spring || context_.reduceMotion()) {
    shownX_ = AnimatedValue(kDragSpring, p.x);
    shownY_ = AnimatedValue(kDragSpring, p.y);
    return;
  }
  // Rebuilt from the position now on screen, which allows a change of spring in mid-motion without
  // a visible jump.
  shownX_ = AnimatedValue(*spring, shownX_.value(now));
  shownY_ = AnimatedValue(*spring, shownY_.value(now));
  shownX_.setTarget(p.x, now);
  shownY_.setTarget(p.y, now);
}

void VoicingPad::refresh() {
  const bool custom = selectionIsCustom();
  caption_->setText(q(V::captionFor(selectionIsMixed(), nearestPole())));
  note_->setVisible(custom);
  const auto nearest = nearestPole();
  for (std::size_t i = 0; i < V::poles.size(); ++i) context_.animate(poleActive_[i], nearest == V::poles[i].preset ? 1 : 0);
  // Frames are needed until the last of the pole labels, the point and the knob has settled; an
  // animated value left out of this test could freeze partway.
  frames_->start([this] {
    const double now = KitAnimation::now();
    bool poles = false;
    for (const auto& a : poleActive_) poles = poles || a.running(now);
    return poles || shownX_.running(now) || shownY_.running(now) || dragAmount_.running(now);
  });
}

// The disc is centred across the width but starts at the top: a width of 300 gives a centre of
// (150, 120) and a radius of 120.
QPointF VoicingPad::centre() const {
  const double size = std::min<double>(area_->width(), kPadHeight);
  return QPointF(area_->width() / 2.0, size / 2);
}

double VoicingPad::radius() const { return std::min<double>(area_->width(), kPadHeight) / 2; }

// The active label is measured in semibold, so its box, and with it the click target, changes when
// the nearest pole does.
QRectF VoicingPad::poleLabelRect(Preset preset) const {
  const auto& pole = V::pole(preset);
  const bool active = nearestPole() == preset;
  QFontMetricsF m(padLabelFont(active));
  const QSizeF size(m.horizontalAdvance(q(pole.label)) + 2 * kLabelPadX, m.height() + 2 * kLabelPadY);
  const QPointF c = centre();
  const double reach = radius() - kLabelInset;
  // Widget y grows downwards and pad y upwards, hence the minus. At radius 120 the reach is 94, so
  // a direction of (0, 1) centres its label at y = 26.
  const QPointF at(c.x() + pole.direction.x * reach, c.y() - pole.direction.y * reach);
  return QRectF(at.x() - size.width() / 2, at.y() - size.height() / 2, size.width(), size.height());
}

QPointF VoicingPad::knobCentre() const {
  const double now = KitAnimation::now();
  const QPointF c = centre();
  const auto at = V::drawnAt(PadPoint{shownX_.value(now), shownY_.value(now)}, c.x(), c.y(), V::kKnobReach * radius());
  return QPointF(at[0], at[1]);
}

double VoicingPad::knobDiameter() const {
  const double drag = dragAmount_.value(KitAnimation::now());
  // Linear between the two sizes: a drag amount of 0.5 gives 20.
  return kKnobResting + (kKnobDragging - kKnobResting) * drag;
}

QColor VoicingPad::knobFill() const {
  // D.ink3 at rest over a custom or mixed selection, D.ink while dragging: blended by the drag.
  const bool dimAtRest = selectionIsCustom() || selectionIsMixed();
  const QColor ink = context_.colour(D::ink);
  if (!dimAtRest) return ink;
  return blend(context_.colour(D::ink3), ink, dragAmount_.value(KitAnimation::now()));
}

double VoicingPad::poleActive(Preset preset) const {
  for (std::size_t i = 0; i < V::poles.size(); ++i) {
    if (V::poles[i].preset == preset) return poleActive_[i].value(KitAnimation::now());
  }
  // A preset without a pole never looks active.
  return 0;
}
