/*
 * Builds the top bar's widgets and keeps them in step with the store. The ChromeBar constructor
 * lays out the row and registers two watches: one leads to refresh, which takes a single
 * StartInputs snapshot and derives the pill's and button's looks from it, the other to
 * refreshMeter, which only sets bar heights. Clicks travel the other way, through callbacks that
 * write a store member or call the store or its engine. The animated pieces share a pattern: set a
 * target, then start frames that run until the value settles. The order of event filters on the
 * pill decides who gets its clicks.
 */
#include "ui/chrome/ChromeBar.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/bridge/QtString.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/chrome/ModeSwitcher.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/chrome/RoomHealthPopover.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/chrome/UtilityButtons.hpp"
#include "uilogic/RoomHealthTexts.hpp"

namespace ChromeRules = ChromeBarRules;

namespace {


constexpr double kItemHeight = 28;
constexpr int kBarSpacing = 16;
constexpr int kBarSideInset = 14;
constexpr int kBarVerticalInset = 8;
constexpr int kTitleLeading = 4;
constexpr int kMinSpacer = 12;
constexpr int kGlyphTrailing = -6;
constexpr double kMasterWidth = 116;
constexpr int kPillPadding = 13;
constexpr int kPillSpacing = 8;
constexpr double kDotSize = 7;
constexpr double kHalf = 0.5;
constexpr double kStartPadding = 18;
constexpr double kBarChipPadding = 12;
constexpr double kBarChipSpacing = 7;
constexpr double kCancelSize = 18;

// The speaker glyph beside the master slider.
class GlyphView final : public QWidget {
 public:
  GlyphView(UiContext& context, std::string name, double points, FontWeight weight, Shade colour)
      : context_(context), name_(std::move(name)), points_(points), weight_(weight), colour_(colour) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The box is 1.3 times the point size, rounded up, to leave room around the symbol: 11 points
    // give 14.3, so 15 by 15.
    setFixedSize(int(std::ceil(points_ * 1.3)), int(std::ceil(points_ * 1.3)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The shade is resolved on each paint, so a repaint after an appearance change picks up the
    // new colour.
    Symbols::draw(p, name_, QRectF(rect()).center(), points_, weight_, colour_.resolve(context_.currentAppearance()));
  }

 private:
  UiContext& context_;
  std::string name_;
  double points_;
  FontWeight weight_;
  Shade colour_;
};

// The task chip's cancel circle: "xmark" on an 18-point D.raised circle.
class CancelCircle final : public QWidget {
 public:
  CancelCircle(UiContext& context, std::function<void()> action, QWidget* parent)
      : QWidget(parent), context_(context), action_(std::move(action)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(int(kCancelSize), int(kCancelSize));
    setToolTip(q(ChromeRules::kCancelHelp));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(context_.colour(D::raised));
    p.drawEllipse(QRectF(rect()));
    Symbols::draw(p, "xmark", QRectF(rect()).center(), 9, FontWeight::semibold, context_.colour(D::ink2));
  }
  void mousePressEvent(QMouseEvent* e) override { click_.press(*e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The hit shape is the painted circle and not the 18 by 18 square around it, so the corners do
    // not belong to the button.
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    // The release is evaluated before the action is tested, so the gesture is finished even when
    // no action was given.
    if (click_.release(*e, circle) && action_) action_();
  }

 private:
  UiContext& context_;
  std::function<void()> action_;
  ClickGesture click_;
};

}  // namespace

// ---- PressScale ----

void PressScale::setPressed(bool pressed) { scale_.setTarget(pressed ? kPressedScale : 1.0, KitAnimation::now()); }

double PressScale::scale() const { return scale_.value(KitAnimation::now()); }

bool PressScale::running() const { return scale_.running(KitAnimation::now()); }

// The painter is left scaled on return, so whatever the caller draws next shrinks too. With a
// 100-point-wide rectangle at 0.97 the left edge moves from 0 to 1.5 and the right edge from 100
// to 98.5.
void PressScale::apply(QPainter& painter, const QRectF& rect) const {
  const double s = scale();
  if (s == 1.0) return;
  painter.translate(rect.center());
  painter.scale(s, s);
  painter.translate(-rect.center());
}

// ---- StartButton ----

StartButton::StartButton(UiContext& context, std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      context_(context),
      action_(std::move(action)),
      face_{"Start", &D::ground, &D::ink, true, 1.0},
      frames_(new TransitionFrames(this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
}

void StartButton::setFace(const ChromeRules::StartButtonFace& face) {
  // The width depends on the label alone, so a new colour or opacity needs just a repaint. The
  // comparison has to come before face_ is overwritten.
  const bool resized = face.label != face_.label;
  face_ = face;
  setEnabled(face.enabled);
  setAccessibleName(QString::fromStdString(face.label));
  if (resized) setFixedSize(sizeHint());
  update();
}

QSize StartButton::sizeHint() const {
  QFontMetricsF m(kitFont(13, FontWeight::semibold));
  // A label 30.2 points wide gives 30.2 + 36 = 66.2, rounded up to 67 so that the text is not cut.
  return QSize(int(std::ceil(m.horizontalAdvance(QString::fromStdString(face_.label)) + 2 * kStartPadding)),
               int(kItemHeight));
}

void StartButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The opacity is set before any drawing, so it applies to the capsule and the label alike.
  p.setOpacity(face_.opacity);
  const QRectF r(rect());
  press_.apply(p, r);
  // Each face has to supply both colour pointers, fill and text, because they are dereferenced
  // here and below.
  p.fillPath(capsule(r), context_.colour(*face_.fill));
  p.setFont(kitFont(13, FontWeight::semibold));
  p.setPen(context_.colour(*face_.text));
  p.drawText(r, Qt::AlignCenter, QString::fromStdString(face_.label));
}

void StartButton::press(bool pressed) {
  press_.setPressed(pressed);
  // Both directions need frames: the shrink after a press and the return after a release. They run
  // while the scale is still moving.
  frames_->start([this] { return press_.running(); });
}

void StartButton::mousePressEvent(QMouseEvent* event) {
  click_.press(*event);
  // The feedback starts only if the gesture accepted the press, which it decides from the event.
  if (click_.pressed()) press(true);
}

void StartButton::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = click_.release(*event, capsule(QRectF(rect())));
  // The button eases back wherever the pointer was released, click or not. The action comes last,
  // so the pressed state is already over when it runs.
  press(false);
  if (click && action_) action_();
}

// ---- MiniMeter ----

MiniMeter::MiniMeter(UiContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      bars_{AnimatedValue(Curve{Curve::Easing::linear, kAnimation}, 3),
            AnimatedValue(Curve{Curve::Easing::linear, kAnimation}, 3),
            AnimatedValue(Curve{Curve::Easing::linear, kAnimation}, 3)},
      frames_(new TransitionFrames(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  frames_->setPace(TransitionFrames::Pace::level);  // the bars follow the meter ticks
}

void MiniMeter::setHeights(const std::array<double, 3>& heights) {
  // One time stamp for the three bars makes them start together and stay in step.
  const double now = KitAnimation::now();
  for (size_t i = 0; i < bars_.size(); ++i) bars_[i].setTarget(heights[i], now);
  // A single bar that is still moving keeps the frames going; they end once all three have reached
  // their targets.
  frames_->start([this] {
    const double t = KitAnimation::now();
    for (const auto& bar : bars_) {
      if (bar.running(t)) return true;
    }
    return false;
  });
}

std::array<double, 3> MiniMeter::targets() const { return {bars_[0].target(), bars_[1].target(), bars_[2].target()}; }

QSize MiniMeter::sizeHint() const {
  // Three bars have two gaps between them, hence the factors 3 and 2.
  return QSize(int(3 * ChromeRules::kMeterBarWidth + 2 * ChromeRules::kMeterBarSpacing), int(ChromeRules::kMeterFrameHeight));
}

void MiniMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double now = KitAnimation::now();
  // The bars stand on the bottom of a frame centred in the widget. At the frame's own height that
  // is the widget's lower edge; in a widget 10 points taller it lies 5 points above that edge.
  const double bottom = (height() + ChromeRules::kMeterFrameHeight) / 2;
  for (size_t i = 0; i < bars_.size(); ++i) {
    const double h = bars_[i].value(now);
    // The bar grows upwards: y decreases down the list of heights as h increases, while the lower
    // edge stays at bottom.
    const QRectF bar(i * (ChromeRules::kMeterBarWidth + ChromeRules::kMeterBarSpacing), bottom - h, ChromeRules::kMeterBarWidth, h);
    p.fillPath(roundedRect(bar, ChromeRules::kMeterBarWidth / 2), context_.colour(D::live));
  }
}

// ---- LivePill ----

// The pill's own handling while it is the Activity button: it takes the click (which opens
// Activity) and the tooltip before any filter installed earlier (the room-health hook).
class LivePill::Guard final : public QObject {
 public:
  // The pill is the guard's QObject parent, so Qt deletes the guard together with the pill's other
  // children.
  explicit Guard(LivePill& pill) : QObject(&pill), pill_(pill) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false passes the event on to the filters installed earlier and then to the pill,
    // which is how the room-health hook gets its turn.
    if (watched != &pill_ || !pill_.isButton()) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      // Qt delivers the second press of a quick pair as a double click instead of a press. Without
      // this case the second release would have no press to match.
      case QEvent::MouseButtonDblClick: {
        click_.press(*static_cast<QMouseEvent*>(event));
        return true;
      }
      case QEvent::MouseButtonRelease: {
        QPainterPath hit;
        hit.addRect(QRectF(pill_.rect()));
        // The gesture takes the release even without a store, so it does not stay pressed. The hit
        // area is the whole rectangle, including the corners outside the capsule.
        if (click_.release(*static_cast<QMouseEvent*>(event), hit) && pill_.context_.store) {
          pill_.context_.store->showActivity.set(true);
        }
        return true;
      }
      case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        // The event is consumed here, so QWidget's own tooltip handling does not run and the text
        // has to be shown by hand.
        QToolTip::showText(help->globalPos(), pill_.buttonToolTip(), &pill_);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  LivePill& pill_;
  ClickGesture click_;
};

LivePill::LivePill(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), guard_(new Guard(*this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(int(kItemHeight));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kPillPadding, 0, kPillPadding, 0);
  row->setSpacing(kPillSpacing);
  dot_ = new StateDot(context_, Shade{&D::ink3}, kDotSize);
  meter_ = new MiniMeter(context_);
  status_ = new KitText(context_, {}, kitFont(11.5, FontWeight::regular, true), Shade{&D::ink2});
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addWidget(meter_, 0, Qt::AlignVCenter);
  row->addWidget(status_, 0, Qt::AlignVCenter);
  meterFade_ = new OpacityFade(meter_, kLiveChange, false, &context_);
  // The guard is installed at construction, but a filter added later would run before it;
  // raiseOwnHandling restores the order.
  installEventFilter(guard_);
}

// QWidget's destructor still sends events (hide, leave) to the filters; by then the pill's own
// part is gone, so its guard stops looking first.
LivePill::~LivePill() { removeEventFilter(guard_); }

void LivePill::setState(Shade dot, bool live) {
  dot_->setColour(dot, kLiveChange);
  meterFade_->setShown(live);
}

void LivePill::setFailureHelp(std::optional<QString> help) {
  // This one value decides isButton(), and with it the click, the tooltip and the description.
  // Passing no help hands the pill back to the hook and restores the resting description.
  failureHelp_ = std::move(help);
  setAccessibleDescription(failureHelp_ ? q(ChromeRules::kPillHint) : restingDescription_);
}

void LivePill::setRestingDescription(const QString& description) {
  restingDescription_ = description;
  // While a failure explanation is present the new text is only stored; setFailureHelp applies it
  // once the explanation is cleared.
  if (!failureHelp_) setAccessibleDescription(description);
}

QString LivePill::buttonToolTip() const {
  return failureHelp_ ? QString::fromStdString(ChromeRules::pillHelp(failureHelp_->toStdString())) : QString();
}

void LivePill::raiseOwnHandling() {
  // Qt calls the most recently installed filter first, so taking the guard out and putting it back
  // moves it to the front.
  removeEventFilter(guard_);
  installEventFilter(guard_);
}

void LivePill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor colour = context_.colour(D::raised, kHalf);
  // The kept pixels land where the path's would when the painter only scales evenly and moves
  // by whole device pixels; a recording device or any other painter gets the path.
  const QTransform m = p.combinedTransform();
  const double ratio = m.m11();
  // The tolerance of 1e-9 absorbs rounding errors in the transform. An offset of 15 device pixels
  // counts as whole, one of 16.5 does not and leads to the path.
  auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-9; };
  // Types above TxScale are rotation, shear and projection. A ratio of zero or less would mean a
  // collapsed or mirrored painter, for which no pixels can be kept.
  if (!paintsPixels(p) || m.type() > QTransform::TxScale || ratio <= 0 || m.m22() != ratio || !whole(m.dx()) ||
      !whole(m.dy())) {
    p.fillPath(capsule(QRectF(rect())), colour);
    return;
  }
  // These tests are the key of the kept pixels. The colour is part of it, so a changed appearance
  // repaints the plate, as does a move from a screen with ratio 1 to one with ratio 2.
  if (!plate_.layer || plate_.size != size() || plate_.ratio != ratio || plate_.colour != colour) {
    plate_ = Plate{PaintedLayer::paint(QRectF(rect()), ratio,
                                       [&](QPainter& g) { g.fillPath(capsule(QRectF(rect())), colour); }),
                   size(), ratio, colour};
  }
  plate_.layer.draw(p);
}

// ---- TaskChip ----

TaskChip::TaskChip(UiContext& context, std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), context_(context), cancel_(new CancelCircle(context, std::move(cancel), this)) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void TaskChip::set(TaskKind kind, const QString& stage, const QString& percent) {
  // The name is set before the early return, because the kind of task can change while both texts
  // stay the same.
  cancel_->setAccessibleName(QString::fromStdString(ChromeRules::cancelAccessibleName(kind)));
  if (stage == stage_ && percent == percent_) return;
  stage_ = stage;
  percent_ = percent;
  // When this changes the width, resizeEvent follows and moves the cancel circle to the new right
  // end.
  setFixedSize(sizeHint());
  update();
}

double TaskChip::stageWidth() const {
  // A stage 120.3 points wide takes 121; one of 240 is held to 180 and paintEvent shortens it with
  // an ellipsis.
  return std::min(kMaxStageWidth, std::ceil(QFontMetricsF(kitFont(11.5)).horizontalAdvance(stage_)));
}

double TaskChip::percentWidth() const {
  return std::ceil(QFontMetricsF(kitFont(11, FontWeight::regular, true)).horizontalAdvance(percent_));
}

QSize TaskChip::sizeHint() const {
  // With a stage of 121 and a percentage of 24 points the sum is 24 + 121 + 7 + 24 + 7 + 18 = 201.
  // paintEvent and resizeEvent use the same terms, so a change here has to be made there too.
  return QSize(int(kBarChipPadding * 2 + stageWidth() + kBarChipSpacing + percentWidth() + kBarChipSpacing + kCancelSize),
               int(kItemHeight));
}

void TaskChip::resizeEvent(QResizeEvent*) {
  // In a chip 201 wide and 28 high the circle lands at x = 201 - 12 - 18 = 171 and y = 5.
  cancel_->move(int(width() - kBarChipPadding - kCancelSize), int((height() - kCancelSize) / 2));
}

void TaskChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(rect())), context_.colour(D::raised, kHalf));
  const QFont stageFont = kitFont(11.5);
  p.setFont(stageFont);
  p.setPen(context_.colour(D::ink2));
  const double sw = stageWidth();
  // The extra half point keeps rounding from shortening a stage that just fits.
  const QString shown = QFontMetricsF(stageFont).elidedText(stage_, Qt::ElideRight, sw + 0.5);
  p.drawText(QRectF(kBarChipPadding, 0, sw + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
  p.setFont(kitFont(11, FontWeight::regular, true));
  p.setPen(context_.colour(D::ink));
  p.drawText(QRectF(kBarChipPadding + sw + kBarChipSpacing, 0, percentWidth() + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
             percent_);
}

// ---- ChromeBar ----

ChromeBar::ChromeBar(UiContext& context, std::shared_ptr<PermissionProbe> permissions, QWidget* parent)
    : QWidget(parent),
      context_(context),
      permissions_(permissions ? std::move(permissions) : makeDesktopPermissionProbe()) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The callbacks below capture this raw pointer, so the store must be set in the context before
  // the bar is built and must outlive the callbacks.
  AppStore* store = context_.store.get();
  auto* row = new QHBoxLayout(this);
  // The title's extra leading margin widens the leading inset.
  row->setContentsMargins(kBarSideInset + kTitleLeading, kBarVerticalInset, kBarSideInset, kBarVerticalInset);
  row->setSpacing(kBarSpacing);

  auto* title = new KitText(context_, q(ChromeRules::kTitle), kitFont(14, FontWeight::semibold), Shade{&D::ink});
  row->addWidget(title, 0, Qt::AlignVCenter);

  switcher_ = new ModeSwitcher(context_, Binding<ConsoleMode>{[store] { return store->mode.get(); },
                                                              [store](ConsoleMode m) { store->mode.set(m); }});
  row->addWidget(switcher_, 0, Qt::AlignVCenter);
  // A spacer takes no row spacing of its own here: the 16 points on its far side come with it.
  row->addSpacerItem(new QSpacerItem(kMinSpacer + kBarSpacing, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

  // The slot sets no spacing, so Qt gives it that of its parent layout, the row's 16 points.
  utilitySlot_ = new QHBoxLayout;
  utilitySlot_->setContentsMargins(0, 0, 0, 0);
  row->addLayout(utilitySlot_);
  utilities_ = new UtilityButtons(context_);
  utilitySlot_->addWidget(utilities_, 0, Qt::AlignVCenter);

  // The speaker glyph sits close to the slider: the row's spacing less its -6 trailing margin.
  auto* masterGroup = new QHBoxLayout;
  masterGroup->setContentsMargins(0, 0, 0, 0);
  // 16 + -6 leaves 10 points between the glyph and the slider.
  masterGroup->setSpacing(kBarSpacing + kGlyphTrailing);
  masterGroup->addWidget(new GlyphView(context_, "speaker.wave.2", 11, FontWeight::medium, Shade{&D::ink2}), 0,
                         Qt::AlignVCenter);
  row->addLayout(masterGroup);
  master_ = new CapsuleSlider(context_, Binding<double>{[store] { return store->master.get(); },
                                                        [store](double v) { store->master.set(v); }},
                              Shade{&D::ink}, kMasterWidth, q(ChromeRules::kMasterLabel),
                              [](double v) { return QString::fromStdString(ChromeRules::masterLevelText(v)); });
  master_->setToolTip(q(ChromeRules::kMasterLabel));
  masterGroup->addWidget(master_, 0, Qt::AlignVCenter);

  chip_ = new TaskChip(context_, [this] { cancelTask(); });
  row->addWidget(chip_, 0, Qt::AlignVCenter);
  pill_ = new LivePill(context_);
  row->addWidget(pill_, 0, Qt::AlignVCenter);
  start_ = new StartButton(context_, [store] { store->startStop(); });
  row->addWidget(start_, 0, Qt::AlignVCenter);

  using P = StoreProp;
  // The list has to cover the store properties that refresh and startInputs depend on. One that is
  // read but not listed leaves the bar stale until another listed property changes.
  context_.storeSignal->watch(this,
                              storeChanges({P::mode, P::master, P::live, P::starting, P::task, P::taskPct, P::taskStage,
                                            P::lastFailure, P::speakers, P::discoveryEpoch, P::setupTick,
                                            P::separation, P::syncTracking, P::syncAutoArm, P::layoutFree,
                                            P::nowSourceBundle}),
                              [this] { refresh(); });
  // Live is watched beside the tick so that the heights are set again when playing stops, even if
  // no further tick arrives.
  context_.storeSignal->watch(this, storeChanges({P::tick, P::live}), [this] { refreshMeter(); });
  refresh();
  refreshMeter();
  // The room-health popover opens from the pill; its hint is the pill's description whenever
  // the pill is not the Activity button.
  installPillHook(roomHealthPopover(context_, pill_));
  pill_->setRestingDescription(RoomHealthTexts::kHint);
}

ChromeBar::~ChromeBar() = default;

void ChromeBar::installPillHook(QObject* hook) {
  // The hook goes in first and the guard is raised after it. In the reverse order the hook would
  // see the click of a failed start before the pill does.
  pill_->installEventFilter(hook);
  pill_->raiseOwnHandling();
}

ChromeRules::StartInputs ChromeBar::startInputs() const {
  const AppStore& s = *context_.store;
  ChromeRules::StartInputs in;
  in.live = s.live.get();
  in.starting = s.starting.get();
  in.canStart = s.canStart();
  in.task = s.task.get();
  in.lastFailure = s.lastFailure.get();
  in.statusLabel = s.statusLabel();
  in.tapPresent = s.discovery && s.discovery->tapPresent();
  // A blocking reason is asked for only when the bar is idle and the tap is present; otherwise the
  // field keeps its default.
  if (!in.live && !in.starting && in.tapPresent) in.blockedReason = s.startBlockedReason();
  // The probe is asked on each call, so a changed authorization shows at the next refresh.
  in.microphone = permissions_->microphoneAuthorization();
  return in;
}

void ChromeBar::refresh() {
  AppStore& s = *context_.store;
  // The pill and the button are derived from this one snapshot, so they cannot disagree within a
  // refresh.
  const ChromeRules::StartInputs in = startInputs();
  switcher_->sync();
  master_->update();

  if (auto task = s.task.get()) {
    // The chip gets its texts and size before show(), so it does not appear with those of the
    // previous task.
    chip_->set(*task, QString::fromStdString(ChromeRules::taskChipStage(*task, s.taskStage.get())),
               QString::fromStdString(ChromeRules::percentText(s.taskPct.get())));
    chip_->show();
  } else {
    chip_->hide();
  }

  // The dot and the meter's visibility follow arrayPlays(), while refreshMeter takes the bar
  // heights from live.
  pill_->setState(Shade{&ChromeRules::stateDotColour(s.arrayPlays(), in.starting)}, s.arrayPlays());
  pill_->status()->setText(QString::fromStdString(in.statusLabel));
  pill_->setAccessibleName(QString::fromStdString(in.statusLabel));
  const auto help = ChromeRules::startFailureHelp(in);
  pill_->setFailureHelp(help ? std::optional<QString>(QString::fromStdString(*help)) : std::nullopt);

  start_->setFace(ChromeRules::startButtonFace(in));
  start_->setToolTip(QString::fromStdString(ChromeRules::startTooltip(in)));
}

void ChromeBar::refreshMeter() {
  AppStore& s = *context_.store;
  const bool live = s.live.get();
  // The levels start at zero and stay so when not live or without an engine. The heights are still
  // set in that case, which replaces those of the last tick.
  BusLevels levels{};
  if (live && s.engine) levels = s.engine->busLevels();
  // The rule takes the voice level first, although the bars stand in the order left, voice, right.
  pill_->meter()->setHeights(ChromeRules::meterBarHeights(live, levels.voice, levels.left, levels.right));
}

void ChromeBar::cancelTask() {
  AppStore& s = *context_.store;
  // A click that arrives after the task has ended does nothing.
  if (!s.task.get()) return;
  // The stage is written before the engine is told, so a stage set during the engine's call is not
  // overwritten. The task itself is not cleared here: the chip stays until the store's task
  // becomes empty.
  s.taskStage.set(std::string(ChromeRules::kCanceling));
  if (s.engine) s.engine->cancelTask();
}
