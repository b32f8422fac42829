/*
 * Builds a one-row bar of four control groups and keeps it in step with the AppStore. The sliders,
 * the switch and the capsule write their setting to the store at once; the trim chips go through
 * nudgeTrim() to stepper_ instead. Values come back through refresh(), which the store signal and
 * the stepper both call and which pushes the present state into the widgets. The constructor
 * therefore makes the stepper and the row before it watches the store and refreshes. The callbacks
 * keep a reference to the store, so the store must outlive the dock.
 */
#include "ui/chrome/ArrayDock.hpp"
#include "ui/bridge/QtString.hpp"

#include <QAccessible>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"

namespace DockRules = ArrayDockRules;

namespace {

constexpr int kSideInset = 22;
// This minimum stands on both sides of a divider, so neighbouring groups are at least 18 + 1 + 18
// = 37 points apart.
constexpr int kSpacerMin = 18;
constexpr int kDividerHeight = 22;
constexpr double kDiscreteOpacity = 0.35;


// label(_:): a control's name, 12.5-point semibold D.ink2, one line.
KitText* nameLabel(UiContext& ctx, std::string_view name) {
  return new KitText(ctx, q(name), kitFont(12.5, FontWeight::semibold), Shade{&D::ink2});
}

// Starts empty: the caller or refresh() supplies the text, and refresh() may change the colour
// later.
KitText* monoText(UiContext& ctx, double size, Shade colour) {
  return new KitText(ctx, QString(), kitFont(size, FontWeight::regular, true), colour);
}

// The rule between groups: 22 points tall, D.hair.
class GroupDivider final : public QWidget {
 public:
  explicit GroupDivider(UiContext& ctx) : ctx_(ctx) { setFixedSize(1, kDividerHeight); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ctx_.colour(D::hair)); }

 private:
  UiContext& ctx_;
};

// The items arrive without a parent; addWidget() hands them to w, and w gets its own parent when
// the caller puts it into a layout.
QWidget* group(int spacing, std::initializer_list<QWidget*> items, QHBoxLayout** layoutOut = nullptr) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  for (QWidget* item : items) row->addWidget(item, 0, Qt::AlignVCenter);
  if (layoutOut) *layoutOut = row;
  return w;
}

}  // namespace

// The "FULL" capsule: toggles full loud; inverted colours while on.
class FullCapsule final : public QWidget, public SelectableButton {
 public:
  FullCapsule(UiContext& ctx, AppStore& store) : ctx_(ctx), store_(store) {
    setAttribute(Qt::WA_TranslucentBackground);
    setToolTip(q(DockRules::kFullHelp));
    makePressable(this, PressRole::toggle, [this] { return on(); });
    setAccessibleName(q(DockRules::kFullLoud));
    // The size is fixed once from the word's metrics, 7 points of room at each side and 4 above
    // and below, rounded up so the text is not cut: an advance of 22.3 gives 36.3, so 37 points.
    QFontMetricsF m(font());
    setFixedSize(int(std::ceil(m.horizontalAdvance(q(DockRules::kFull)) + 14)), int(std::ceil(m.height() + 8)));
  }
  // The store is the one source of the state; the capsule keeps no copy except painted_, which
  // records what was drawn.
  bool on() const { return store_.levelerFullLoud.get(); }
  bool selected() const override { return on(); }
  // Repaints when the state differs from the one drawn.
  void sync() {
    // painted_ is empty until the first paint, so a sync before that also asks for one.
    if (!painted_ || *painted_ != on()) {
      update();
      QAccessible::State checked;
      // The event names the flag that changed, not its new value; a screen reader then asks the
      // widget for the state.
      checked.checked = true;
      QAccessibleStateChangeEvent changed(this, checked);
      QAccessible::updateAccessibility(&changed);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r(rect());
    // Recorded here rather than in sync(), so that the comparison there is with what is really on
    // screen.
    painted_ = on();
    p.fillPath(capsule(r), ctx_.colour(D::ink, on() ? 0.16 : 0.05));
    p.setPen(QPen(ctx_.colour(D::ink, on() ? 0.35 : 0.1), 1));
    // A 1-point pen is centred on its path. Moving the path in by half a point keeps the whole
    // stroke inside the widget.
    p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
    p.setFont(font());
    p.setPen(on() ? ctx_.colour(D::ink) : ctx_.colour(D::ink2));
    p.drawText(r, Qt::AlignCenter, q(DockRules::kFull));
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The toggle happens on release, and only inside the rectangle: dragging off the capsule
    // before letting go leaves the setting alone.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      store_.levelerFullLoud.set(!store_.levelerFullLoud.get());
    }
  }

 private:
  // Hides QWidget::font() on purpose of both callers: the constructor measures with the same font
  // that paintEvent() draws with.
  static QFont font() { return kitFont(8.5, FontWeight::bold, false, 1.2); }
  UiContext& ctx_;
  AppStore& store_;
  std::optional<bool> painted_;
};


ArrayDock::ArrayDock(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  installSharedControlsAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  AppStore& store = *context_.store;
  // The stepper is given its surroundings as functions: read and write the trim, start and cancel
  // a timer on the main loop, and report a change. The last one leads to refresh(), so the readout
  // can move before the store has been written.
  stepper_ = std::make_unique<TrimStepper>(
      [&store] { return store.lipsyncTrimMs.get(); }, [&store](double v) { store.lipsyncTrimMs.set(v); },
      [](double seconds, std::function<void()> task) { return MainLoop::main().after(seconds, std::move(task)); },
      [](uint64_t id) { MainLoop::main().cancel(id); }, [this] { refresh(); });

  glass_ = new FloatingGlass(context_, buildRow());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(glass_);

  if (context_.storeSignal) {
    using P = StoreProp;
    // Besides the settings themselves the list holds what the texts depend on: live for the fill
    // colour and the tooltips, master for the leveler caption, wholeHome and videoMode for the
    // last text. A new store read in refresh() needs its property here, or the dock shows it late.
    context_.storeSignal->watch(this,
                                storeChanges({P::separation, P::levelerOn, P::levelerFullLoud, P::dialogEnhance,
                                              P::lipsyncTrimMs, P::live, P::tick, P::master, P::wholeHome,
                                              P::videoMode, P::speakers}),
                                [this] { refresh(); });
  }
  refresh();
}

ArrayDock::~ArrayDock() = default;

// Defined here because the header only declares FullCapsule; the conversion to QWidget* needs the
// full class.
QWidget* ArrayDock::fullCapsule() const { return full_; }

// Creates the widgets that refresh() fills and returns the row for the glass. The texts that
// depend on the store are left empty here.
QWidget* ArrayDock::buildRow() {
  AppStore& store = *context_.store;
  UiContext& ctx = context_;

  // Separation.
  separation_ = new CapsuleSlider(
      ctx, Binding<double>{[&store] { return store.separation.get(); }, [&store](double v) { store.separation.set(v); }},
      Shade{&D::ink}, 140, q(DockRules::kSeparation), [](double v) { return q(DockRules::separationReadout(v)); });
  separationEffect_ = new QGraphicsOpacityEffect(separation_);
  separationEffect_->setOpacity(1.0);
  separationEffect_->setEnabled(false);  // at full opacity the slider draws as it is
  separation_->setGraphicsEffect(separationEffect_);
  // Drives the repaints of the slider while its opacity moves; refresh() starts it when the source
  // changes between discrete and not.
  separationFrames_ = new TransitionFrames(separation_);
  discrete_ = monoText(ctx, 10.5, Shade{&D::ink3});
  discrete_->setText(q(DockRules::kDiscreteBypassed));
  QWidget* separationGroup = group(12, {nameLabel(ctx, DockRules::kSeparation), separation_, discrete_});

  // Steady volume.
  leveler_ = new DockSwitch(
      ctx, Binding<bool>{[&store] { return store.levelerOn.get(); }, [&store](bool v) { store.levelerOn.set(v); }},
      Shade{&D::ink2}, q(DockRules::kSteadyVolume));
  // One line that gives way first when the bar is short: it is cut at its tail.
  caption_ = new ElidedText(ctx, kitFont(10.5, FontWeight::regular, true), Shade{&D::ink3});
  // Name and caption share a column without spacing. While the leveler is off the caption is
  // hidden and takes no room, so the name alone is centred in the bar.
  auto* names = new QWidget;
  auto* column = new QVBoxLayout(names);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(nameLabel(ctx, DockRules::kSteadyVolume));
  column->addWidget(caption_);
  full_ = new FullCapsule(ctx, store);
  levelerGroup_ = group(10, {leveler_, names, full_});
  levelerGroup_->setToolTip(q(DockRules::kSteadyHelp));

  // Dialogue.
  dialogue_ = new CapsuleSlider(
      ctx,
      Binding<double>{[&store] { return store.dialogEnhance.get(); }, [&store](double v) { store.dialogEnhance.set(v); }},
      Shade{&D::ink}, 110, q(DockRules::kDialogueEnhance), [](double v) { return q(DockRules::dialogueReadout(v)); });
  QWidget* dialogueGroup = group(12, {nameLabel(ctx, DockRules::kDialogue), dialogue_});
  dialogueGroup->setToolTip(q(DockRules::kDialogueHelp));

  // Lip-sync.
  minus_ = new ChipButton(ctx, q(DockRules::kMinusChip), false, true, QString(), [this] { nudgeTrim(-DockRules::kTrimStepMs); });
  plus_ = new ChipButton(ctx, q(DockRules::kPlusChip), false, true, QString(), [this] { nudgeTrim(DockRules::kTrimStepMs); });
  trim_ = monoText(ctx, 11.5, Shade{&D::ink3});
  // The minimum width keeps the two chips in place while the readout changes length, as long as
  // the text fits into 60 points.
  trim_->setMinimumTextWidth(60);
  trim_->setAlignment(Qt::AlignCenter);
  trim_->setAccessibleName(q(DockRules::kLipSyncTrim));
  wholeHome_ = monoText(ctx, 10.5, Shade{&D::ink2});
  lipsyncGroup_ = group(6, {nameLabel(ctx, DockRules::kLipSync), minus_, trim_, plus_, wholeHome_});

  auto* row = new QWidget;
  row->setFixedHeight(kBarHeight);
  auto* layout = new QHBoxLayout(row);
  // The groups are centred in the 48-point bar. The leveler's two-line name is taller than the
  // 26 points an 11-point inset above and below would leave; it reaches into the inset rather
  // than being squeezed.
  layout->setContentsMargins(kSideInset, 0, kSideInset, 0);
  layout->setSpacing(0);
  // The spacers share the spare width and never go below their 18 points.
  QWidget* groups[] = {separationGroup, levelerGroup_, dialogueGroup, lipsyncGroup_};
  // Four groups give three dividers and six spacers. Besides the groups, the row needs at least 6
  // × 18 + 3 × 1 + 2 × 22 = 155 points.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      layout->addSpacerItem(new QSpacerItem(kSpacerMin, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
      layout->addWidget(new GroupDivider(ctx), 0, Qt::AlignVCenter);
      layout->addSpacerItem(new QSpacerItem(kSpacerMin, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
    }
    layout->addWidget(groups[i], 0, Qt::AlignVCenter);
  }
  return row;
}

// Without an engine the source counts as not discrete, so Separation stays usable.
bool ArrayDock::discreteSource() const {
  // Read after tick: the dock is refreshed on every meter tick.
  return context_.store->engine && DockRules::isDiscrete(context_.store->engine->sourceMode());
}

// Goes to the stepper, not to the store: three quick presses on one chip are three nudges but end
// in a single store write.
void ArrayDock::nudgeTrim(double d) { stepper_->nudge(d); }

// Runs on every meter tick as well as on changes, so it has to be cheap and safe to repeat. It
// makes no store write of its own; a write here to a watched property could call it again.
void ArrayDock::refresh() {
  AppStore& store = *context_.store;
  const bool live = store.live.get();
  const bool discrete = discreteSource();

  // Separation: a discrete source bypasses it (the bound value stays as it is).
  const Shade fill{live ? &D::live : &D::ink};
  separation_->setFill(fill);
  // The steps in this block run on a change only. Repeating them on each tick would set the
  // readout and restart the frames without need. shownDiscrete_ starts as false, which matches the
  // slider as built: full opacity, enabled, with its readout.
  if (discrete != shownDiscrete_) {
    shownDiscrete_ = discrete;
    // An empty function takes the readout away while the slider has no effect on the sound.
    separation_->setReadout(discrete ? std::function<QString(double)>()
                                     : [](double v) { return q(DockRules::separationReadout(v)); });
    separationOpacity_.setTarget(discrete ? kDiscreteOpacity : 1.0, KitAnimation::now());
    // The first function tells whether the fade still runs, the second applies the opacity of the
    // present moment to the effect.
    separationFrames_->start([this] { return separationOpacity_.running(KitAnimation::now()); },
                             [this] {
                               const double opacity = separationOpacity_.value(KitAnimation::now());
                               separationEffect_->setOpacity(opacity);
                               // An effect at full opacity is left off: it only costs an
                               // off-screen pass (and QWidget::render misplaces it).
                               separationEffect_->setEnabled(opacity < 1.0);
                             });
    // The slider is disabled as soon as the source turns discrete, without waiting for the fade to
    // end.
    separation_->setEnabled(!discrete);
  }
  discrete_->setVisible(discrete);
  separation_->sync();

  // Steady volume.
  leveler_->sync();
  const bool levelerOn = store.levelerOn.get();
  caption_->setVisible(levelerOn);
  full_->setVisible(levelerOn);
  // The caption's inputs are gathered only while it is visible; a hidden caption keeps its old
  // text, which is replaced in the same pass that shows it again.
  if (levelerOn) {
    DockRules::LevelerInputs in;
    in.live = live;
    in.fullLoud = store.levelerFullLoud.get();
    in.discrete = discrete;
    in.master = store.master.get();
    // Without an engine there is no ride to report, and the caption is built with 0 dB.
    in.rideDB = store.engine ? store.engine->levelerRideDB() : 0;
    caption_->setText(q(DockRules::levelerCaption(in)));
  }
  full_->sync();

  // Dialogue.
  dialogue_->setFill(fill);
  dialogue_->sync();

  // Lip-sync.
  const bool pending = stepper_->pending().has_value();
  // Taken from the stepper because the store still holds the old trim while clicks are being
  // collected. The pending flag goes into text, colour and accessible value alike, so the three
  // agree.
  const double shown = stepper_->shown();
  trim_->setText(q(DockRules::trimReadout(shown, pending)));
  trim_->setColour(Shade{DockRules::trimReadoutBright(shown, pending) ? &D::ink : &D::ink3});
  trim_->setAccessibleValue(q(DockRules::trimAccessibleValue(shown, pending)));
  // A tooltip set anew notifies the widget even when it is the same text: set only changes (this
  // runs on every meter tick).
  auto tip = [](QWidget* w, const QString& text) {
    if (w->toolTip() != text) w->setToolTip(text);
  };
  tip(lipsyncGroup_, q(DockRules::lipSyncHelp(live)));
  tip(minus_, q(DockRules::minusHelp(live)));
  tip(plus_, q(DockRules::plusHelp(live)));
  const bool wholeHome = store.wholeHome.get();
  wholeHome_->setVisible(wholeHome);
  // Text, colour and tooltip are set only while the whole-home note is visible. Video mode dims it
  // from D.ink2 to D.ink3 and selects another tooltip.
  if (wholeHome) {
    const bool video = store.videoMode.get();
    wholeHome_->setText(q(DockRules::wholeHomeText(store.wholeHomeStepMs())));
    wholeHome_->setColour(Shade{video ? &D::ink3 : &D::ink2});
    tip(wholeHome_, q(DockRules::wholeHomeHelp(video)));
  }
}
