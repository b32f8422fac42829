/*
 * Implements hand-painted controls whose motion is sampled at paint time: an input sets an
 * animated value's target, TransitionFrames asks the shared FramePacer for beats while a predicate
 * says the value still runs, and paintEvent() reads the value of that moment. The slider and the
 * switch hold no value of their own but read and write a Binding, and sync() catches up painting
 * and accessibility after a change from elsewhere. The accessible interfaces at the end wrap the
 * same widgets and come into use once installSharedControlsAccessibility() has registered their
 * factory.
 */
#include "ui/kit/SharedControls.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/paint/FramePacer.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/UiAppearance.hpp"
#include "ui/bridge/WindowPresence.hpp"
#include "uilogic/SharedControlRules.hpp"

namespace {

const Spring kSliderPress{0.28, 0.7};
const Spring kSliderRelease{0.32, 0.75};
const Spring kSwitchSpring{0.26, 0.75};
const Curve kReadoutFade{Curve::Easing::easeOut, 0.15};
constexpr double kKnobDiameter = 20;
constexpr double kKnobPadding = 2;
const Shadow kKnobShadow{QColor::fromRgbF(0, 0, 0, 0.25f), 1.5, QPointF(0, 0.5)};
const Shadow kGlassShadow{QColor::fromRgbF(0, 0, 0, 0.35f), 32, QPointF(0, 8)};

// The switch's accessibility value.
QString switchValue(bool on) {
  return on ? QCoreApplication::translate("DockSwitch", "on") : QCoreApplication::translate("DockSwitch", "off");
}

}  // namespace

TransitionFrames::TransitionFrames(QWidget* widget) : QObject(widget), widget_(widget) {
  // Presence changes pause and resume the beats through follow(); with this as the context object,
  // the connection ends together with it.
  connect(&WindowPresence::shared(), &WindowPresence::changed, this, [this] { follow(); });
}

// The pacer's callback captures this, so it must be withdrawn before the object is gone.
TransitionFrames::~TransitionFrames() { FramePacer::shared().unfollow(this); }

bool TransitionFrames::active() const { return FramePacer::shared().following(this); }

void TransitionFrames::run() {
  FramePacer::shared().follow(this, pace_ == Pace::level ? kLevelBeats : 1, [this] { beat(); });
}

void TransitionFrames::setPace(Pace pace) {
  if (pace == pace_) return;
  pace_ = pace;
  // An idle or paused object needs nothing here, since run() reads the pace when it next starts.
  if (active()) run();
}

void TransitionFrames::beat() {
  // The frame comes before the check, so the settled value is still drawn once before the beats
  // stop.
  frame();
  // A missing predicate counts as finished.
  if (!running_ || !running_()) {
    FramePacer::shared().unfollow(this);
  } else if (!WindowPresence::shared().presented(widget_.data())) {
    FramePacer::shared().unfollow(this);
    // Marks a transition that was cut short, which follow() takes up again when the window is
    // presented.
    paused_ = true;
  }
}

void TransitionFrames::frame() {
  // Runs before the repaint is requested, so the paint sees whatever the callback changed.
  if (onFrame_) onFrame_();
  if (!widget_) return;
  // A repaint function, where one is set, replaces the update of the whole widget.
  if (repaint_) repaint_();
  else widget_->update();
}

// Begins a transition or replaces the callbacks of one under way. The predicate must hold a
// function, because it is called here directly. Callers set their animated value's target first,
// or the predicate would report rest and no beats would follow.
void TransitionFrames::start(std::function<bool()> running, std::function<void()> onFrame) {
  running_ = std::move(running);
  onFrame_ = std::move(onFrame);
  // At the level pace a running value waits for its next beat. In other cases a frame is drawn at
  // once, and a transition with nothing to animate ends after that single frame.
  const bool glides = pace_ == Pace::level && running_();
  if (!glides) {
    frame();
    if (!running_()) return;
  }
  // The beats already running pick up the new callbacks, so a second registration is not needed.
  if (active()) return;
  // With the window not presented, the transition waits in the paused state instead of using beats
  // nobody sees.
  paused_ = !WindowPresence::shared().presented(widget_.data());
  if (!paused_) run();
}

void TransitionFrames::follow() {
  const bool presented = WindowPresence::shared().presented(widget_.data());
  // Only an active transition is paused; an idle one must not be marked, or it would be resumed
  // later.
  if (!presented && active()) {
    FramePacer::shared().unfollow(this);
    paused_ = true;
  } else if (presented && paused_) {
    paused_ = false;
    if (!running_ || !running_()) return;
    // The clock went on during the pause, so one frame at the present value is drawn before the
    // next beat.
    frame();
    run();
  }
}

// ---- SectionLabel ----

SectionLabel::SectionLabel(UiContext& context, const QString& text, Shade tint, QWidget* parent)
    : KitText(context, text.toUpper(), kitFont(11, FontWeight::semibold, false, 0.66), tint, parent) {}

// ---- StateDot ----

StateDot::StateDot(UiContext& context, Shade colour, double size, QWidget* parent)
    : QWidget(parent), context_(context), colour_(colour), previous_(colour), size_(size), frames_(this) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void StateDot::setColour(Shade colour, double fadeSeconds) {
  // Setting the colour it already has leaves a running fade undisturbed.
  if (colour.token == colour_.token && colour.opacity == colour_.opacity) return;
  previous_ = colour_;
  colour_ = colour;
  // The value is the share of the new colour, from 0 to 1. With no fade time it starts at 1, so
  // the first frame shows the new colour in full.
  fade_ = AnimatedValue(Curve{Curve::Easing::easeInOut, fadeSeconds}, fadeSeconds > 0 ? 0.0 : 1.0);
  context_.animate(fade_, 1.0);
  frames_.start([this] { return fade_.running(KitAnimation::now()); });
}

QColor StateDot::shownColour() const {
  const Appearance look = context_.currentAppearance();
  // Both ends are resolved at each paint, so a change of appearance during a fade reaches both
  // colours.
  return blend(previous_.resolve(look), colour_.resolve(look), fade_.value(KitAnimation::now()));
}

QSize StateDot::sizeHint() const { return QSizeF(size_, size_).toSize(); }

void StateDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(shownColour());
  // Centred, so a layout may give the widget more room than the dot takes.
  p.drawEllipse(QRectF((width() - size_) / 2, (height() - size_) / 2, size_, size_));
}

// ---- FloatingGlass ----

FloatingGlass::FloatingGlass(UiContext& context, QWidget* content, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The blurred backdrop is a stored picture of the ancestors, so a new appearance makes it stale.
  if (context_.appearance) connect(context_.appearance, &UiAppearance::changed, this, [this] { scheduleBackdrop(); });
  auto* layout = new QHBoxLayout(this);
  // These margins leave room for the shadow and must match glassRect(), or the content would sit
  // off the glass.
  layout->setContentsMargins(kShadowSide, kShadowSide, kShadowSide, kShadowBelow);
  layout->setSpacing(0);
  if (content) layout->addWidget(content);
}

QRectF FloatingGlass::glassRect() const {
  return QRectF(rect()).adjusted(kShadowSide, kShadowSide, -kShadowSide, -kShadowBelow);
}

void FloatingGlass::resizeEvent(QResizeEvent*) { scheduleBackdrop(); }

void FloatingGlass::moveEvent(QMoveEvent*) { scheduleBackdrop(); }

void FloatingGlass::showEvent(QShowEvent*) { scheduleBackdrop(); }

void FloatingGlass::scheduleBackdrop() {
  // A move, a resize and a show in one turn of the event loop lead to a single refresh.
  if (backdropQueued_) return;
  backdropQueued_ = true;
  // With this as the context object, the call is dropped if the widget is destroyed first.
  QTimer::singleShot(0, this, [this] { refreshBackdrop(); });
}

void FloatingGlass::refreshBackdrop() {
  // Cleared before the work, so a change that arrives during it can queue another refresh.
  backdropQueued_ = false;
  const QRect glass = glassRect().toAlignedRect();
  // Without an area or a parent there is nothing to picture, and paintEvent() then draws the tint
  // alone.
  if (glass.isEmpty() || !parentWidget()) {
    backdrop_ = QImage();
    return;
  }
  const double ratio = devicePixelRatioF();
  // The image is in device pixels, rounded up so the glass is covered: 101 points at a ratio of
  // 1.5 need 152 pixels.
  QImage under(QSize(int(std::ceil(glass.width() * ratio)), int(std::ceil(glass.height() * ratio))),
               QImage::Format_ARGB32_Premultiplied);
  under.setDevicePixelRatio(ratio);
  under.fill(Qt::transparent);
  // Each ancestor's own painting there (not its children), from the window down.
  std::vector<QWidget*> ancestors;
  // Collected from the parent outwards and then walked in reverse, because inner widgets paint
  // over outer ones.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) ancestors.push_back(w);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    // The glass's place in that ancestor's coordinates. The zero target offset puts this part at
    // the image's origin, so the layers of all ancestors line up.
    const QRect source(mapTo(*it, glass.topLeft()), glass.size());
    (*it)->render(&under, QPoint(), QRegion(source), QWidget::DrawWindowBackground);
  }
  // Scaled down and up again, smoothly: a cheap wide blur.
  const QSize small(std::max(1, under.width() / kBlurFactor), std::max(1, under.height() / kBlurFactor));
  // The small size is at least one pixel each way, since scaling to an empty size would give a
  // null image.
  backdrop_ = under.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .scaled(under.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // With the ratio set, drawImage() draws the picture at its size in points and not in pixels.
  backdrop_.setDevicePixelRatio(ratio);
  update();
}

void FloatingGlass::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF glass = glassRect();
  if (glass.isEmpty()) return;
  drawShadow(p, glass, glass.height() / 2, kGlassShadow);
  if (!backdrop_.isNull()) {
    p.save();
    // The backdrop is a rectangle, so it is clipped to the capsule to keep it out of the corners.
    p.setClipPath(capsule(glass));
    p.drawImage(glass.toAlignedRect().topLeft(), backdrop_);
    p.restore();
  }
  p.fillPath(capsule(glass), context_.colour(D::surface, kSurfaceOpacity));
  p.setPen(QPen(context_.colour(D::hair), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(capsule(glass.adjusted(0.5, 0.5, -0.5, -0.5)));  // inside the edge
}

// ---- CapsuleSlider ----

CapsuleSlider::CapsuleSlider(UiContext& context, Binding<double> value, Shade fill, double width, QString label,
                             std::function<QString(double)> readout, std::function<void(bool)> onEditingChanged,
                             QWidget* parent)
    : QWidget(parent),
      context_(context),
      value_(std::move(value)),
      fill_(fill),
      width_(width),
      label_(std::move(label)),
      readout_(std::move(readout)),
      onEditingChanged_(std::move(onEditingChanged)),
      rail_(kSliderPress, SliderRules::kRailIdle),
      readoutInk_(kReadoutFade, 0),
      frames_(this) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(label_);
  // Focus comes by Tab only; a mouse drag does not take it from another widget.
  setFocusPolicy(Qt::TabFocus);
  setProperty("quillaryFocusRing", true);
  // Comes after readout_ is set, because sizeHint() adds room for a readout.
  setFixedSize(sizeHint());
}

void CapsuleSlider::setFill(Shade fill) {
  if (fill.token == fill_.token && fill.opacity == fill_.opacity) return;
  fill_ = fill;
  update();
}

void CapsuleSlider::sync() {
  // Before the first paint there is no painted value, so the call goes on; announce() does its own
  // check for repeats.
  if (!paintedValue_ || *paintedValue_ != value_.get()) {
    update();
    announce();
  }
}

void CapsuleSlider::announce() {
  // Each path that changes the value ends here, so a drag that stays on one value, or a sync()
  // after a key press, is not spoken twice.
  if (announcedValue_ == value_.get()) return;
  // Stored before the event goes out, so a listener that leads back here finds the value already
  // announced.
  announcedValue_ = value_.get();
  QAccessibleValueChangeEvent changed(this, value_.get());
  QAccessible::updateAccessibility(&changed);
  announceValueText(this, accessibleValue());
}

void CapsuleSlider::setReadout(std::function<QString(double)> readout) {
  readout_ = std::move(readout);
  // Gaining or losing a readout changes the width.
  setFixedSize(sizeHint());
  update();
}

QSize CapsuleSlider::sizeHint() const {
  double w = width_ + (readout_ ? SliderRules::kReadoutSpacing + SliderRules::kReadoutWidth : 0);
  return QSizeF(w, SliderRules::kTrackHeight).toSize();
}

QRectF CapsuleSlider::trackRect() const {
  // Leaves out the readout, so a press on the number does not start a drag.
  return QRectF(0, (height() - SliderRules::kTrackHeight) / 2, width_, SliderRules::kTrackHeight);
}

QString CapsuleSlider::accessibleValue() const {
  std::optional<std::string> text;
  if (readout_) text = readout_(value_.get()).toStdString();
  return QString::fromStdString(SliderRules::accessibleValue(value_.get(), text));
}

void CapsuleSlider::increment() {
  if (!isEnabled()) return;
  // The new value goes through the binding first; update() and announce() then read it back from
  // there.
  value_.set(SliderRules::increment(value_.get()));
  update();
  announce();
}

void CapsuleSlider::decrement() {
  if (!isEnabled()) return;
  value_.set(SliderRules::decrement(value_.get()));
  update();
  announce();
}

void CapsuleSlider::setValue(double value) {
  // NaN has to be refused here, as std::clamp would let it through. Finite values are clamped, so
  // 1.4 becomes 1.
  if (!isEnabled() || !std::isfinite(value)) return;
  value_.set(std::clamp(value, 0.0, 1.0));
  update();
  announce();
}

void CapsuleSlider::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up: increment(); break;
    case Qt::Key_Left:
    case Qt::Key_Down: decrement(); break;
    case Qt::Key_Home: setValue(0); break;
    case Qt::Key_End: setValue(1); break;
    // Returns before accept(), so keys the slider does not use can travel on to the parent.
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

// Serves the press and each move after it; only the first call of a drag starts the animations and
// reports that editing began.
void CapsuleSlider::change(double x) {
  const double now = KitAnimation::now();
  if (!dragging_) {
    dragging_ = true;
    // Swaps in the press spring from the height shown now, so a press during the release animation
    // does not make the rail jump.
    rail_ = AnimatedValue(kSliderPress, rail_.value(now));
    rail_.setTarget(SliderRules::kRailDragging, now);
    readoutInk_.setTarget(1, now);
    // Covers both animations, so the frames go on until the slower one rests.
    frames_.start([this] { return rail_.running(KitAnimation::now()) || readoutInk_.running(KitAnimation::now()); });
    // Reported before the first value is written, so the owner knows of the drag when that value
    // arrives.
    if (onEditingChanged_) onEditingChanged_(true);
  }
  value_.set(SliderRules::valueAt(x, width_));
  update();
  announce();
}

void CapsuleSlider::mousePressEvent(QMouseEvent* event) {
  // Only a press that passes this test sets pressed_, and moves and releases are ignored without
  // it.
  if (event->button() != Qt::LeftButton || !trackRect().contains(event->position())) return;
  pressed_ = true;
  change(event->position().x());
}

void CapsuleSlider::mouseMoveEvent(QMouseEvent* event) {
  if (pressed_) change(event->position().x());
}

void CapsuleSlider::mouseReleaseEvent(QMouseEvent*) {
  if (!pressed_) return;
  pressed_ = false;
  if (!dragging_) return;
  dragging_ = false;
  const double now = KitAnimation::now();
  // The release has its own spring, again taken up from the present height in case the press
  // animation was still running.
  rail_ = AnimatedValue(kSliderRelease, rail_.value(now));
  rail_.setTarget(SliderRules::kRailIdle, now);
  readoutInk_.setTarget(0, now);
  frames_.start([this] { return rail_.running(KitAnimation::now()) || readoutInk_.running(KitAnimation::now()); });
  // Comes after the drag's last value was written.
  if (onEditingChanged_) onEditingChanged_(false);
}

void CapsuleSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double now = KitAnimation::now();
  const QRectF track = trackRect();
  const double h = rail_.value(now);
  const double top = track.center().y() - h / 2;
  p.fillPath(capsule(QRectF(0, top, width_, h)), context_.colour(D::rail));
  // Remembered so that sync() can skip a repaint when the bound value is the one on screen.
  paintedValue_ = value_.get();
  // The fill is at least as wide as the rail is high, so a low value shows a round cap and not a
  // sliver: on a rail 200 wide and 6 high, 0.01 would give 2 and is drawn 6 wide.
  const double fill = std::max(h, width_ * *paintedValue_);  // a value out of range is drawn as it is
  p.fillPath(capsule(QRectF(0, top, fill, h)), fill_.resolve(context_.currentAppearance()));
  if (readout_) {
    p.setFont(kitFont(SliderRules::kReadoutFontSize, FontWeight::regular, true));
    p.setPen(blend(context_.colour(D::ink2), context_.colour(D::ink), readoutInk_.value(now)));
    QRectF frame(width_ + SliderRules::kReadoutSpacing, 0, SliderRules::kReadoutWidth, height());
    p.drawText(frame, Qt::AlignRight | Qt::AlignVCenter, readout_(value_.get()));
  }
}

// ---- DockSwitch ----

DockSwitch::DockSwitch(UiContext& context, Binding<bool> isOn, Shade onColor, QString label, double scale, QWidget* parent)
    : QWidget(parent),
      context_(context),
      isOn_(std::move(isOn)),
      onColor_(onColor),
      label_(std::move(label)),
      scale_(scale),
      knob_(kSwitchSpring, isOn_.get() ? 1 : 0),
      frames_(this) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(label_);
  setAccessibleDescription(switchValue(isOn_.get()));
  makePressable(this, PressRole::toggle, [this] { return this->isOn(); });
  setFixedSize(sizeHint());
}

QSize DockSwitch::sizeHint() const { return QSizeF(kWidth * scale_, kHeight * scale_).toSize(); }

// Starts the knob towards the bound value and reports the change. The value must already be in the
// binding, so mouseReleaseEvent() writes it before calling this.
void DockSwitch::sync() {
  const double target = isOn_.get() ? 1 : 0;
  if (target == knob_.target() && !frames_.active()) return;  // already there: nothing to repaint
  knob_.setTarget(target, KitAnimation::now());
  frames_.start([this] { return knob_.running(KitAnimation::now()); });
  QAccessible::State checked;
  // The event names which state changed, not its new value, so checked is set for switching off as
  // well.
  checked.checked = true;
  QAccessibleStateChangeEvent changed(this, checked);
  QAccessible::updateAccessibility(&changed);
  announceValueText(this, switchValue(isOn_.get()));
}

void DockSwitch::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the switch cancels the click.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  isOn_.set(!isOn_.get());
  sync();
}

void DockSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // What follows is drawn in unscaled units; sizeHint() applies the same scale to the widget.
  p.scale(scale_, scale_);
  const double t = knob_.value(KitAnimation::now());
  const QRectF body(0, 0, kWidth, kHeight);
  p.fillPath(capsule(body), blend(context_.colour(D::rail), onColor_.resolve(context_.currentAppearance()), t));
  // The way left for the knob after its diameter and the padding at both ends. A body 44 wide
  // would leave 44 - 20 - 4 = 20, taking its left edge from 2 to 22.
  const double travel = kWidth - kKnobDiameter - 2 * kKnobPadding;
  const QRectF knob(kKnobPadding + travel * t, kKnobPadding, kKnobDiameter, kKnobDiameter);
  drawShadow(p, knob, kKnobDiameter / 2, kKnobShadow);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(knob);
}

// ---- ScrubAffordance ----

ScrubAffordance::ScrubAffordance(QWidget* view, bool enabled, Shade tint)
    : QObject(view), view_(view), enabled_(enabled), tint_(tint), cursor_(new HoverCursor(view, kResizeLeftRightCursor)) {
  view->installEventFilter(this);
  view->setAttribute(Qt::WA_Hover, true);
}

void ScrubAffordance::setEnabled(bool enabled) {
  // Becoming enabled under the pointer shows the underline at once; the cursor waits for the
  // next entry.
  enabled_ = enabled;
  if (view_) view_->update();
}

void ScrubAffordance::paint(QPainter& painter, const QRectF& content, const UiContext& context) const {
  if (!hovering_ || !enabled_) return;
  // One point high and one point below the content, so the host must leave that room inside its
  // painted area.
  painter.fillRect(QRectF(content.left(), content.bottom() + 1, content.width(), 1), tint_.resolve(context.currentAppearance()));
}

bool ScrubAffordance::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return false;
  switch (event->type()) {
    case QEvent::Enter:
      hovering_ = true;
      // Pushed only if enabled on entry, while leaving pops in either case; pop() is therefore
      // also called when nothing was pushed.
      if (enabled_) cursor_->push();
      view_->update();
      break;
    case QEvent::Leave:
    // Hiding counts as leaving, so the resize cursor does not stay behind once the view is gone.
    case QEvent::Hide:
      hovering_ = false;
      cursor_->pop();
      view_->update();
      break;
    default: break;
  }
  return false;
}

// ---- ChipButton ----

ChipButton::ChipButton(UiContext& context, QString label, bool on, bool compact, std::optional<QString> help,
                       std::function<void()> action, QWidget* parent)
    : ClickArea(std::move(action), parent), context_(context), label_(std::move(label)), on_(on), compact_(compact) {
  // Without a help text the label serves as the tooltip; an empty help text means no tooltip.
  setToolTip(help.value_or(label_));
  setAccessibleName(label_);
  setFixedSize(sizeHint());
}

// Hides QWidget::font(), so that measuring and painting use the same face and the label fits the
// fixed width.
QFont ChipButton::font() const { return kitFont(ChipRules::face(compact_).fontSize, FontWeight::medium); }

void ChipButton::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  update();
  QAccessible::State changed;
  // Marks selected as the state that changed, in either direction.
  changed.selected = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

QSize ChipButton::sizeHint() const {
  const auto face = ChipRules::face(compact_);
  QFontMetricsF m(font());
  // Rounded up so the label is not cut: a text of 31.2 with padding 10 needs 51.2 and gets 52.
  return QSize(int(std::ceil(m.horizontalAdvance(label_) + 2 * face.padding)), int(face.height));
}

void ChipButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(rect())), context_.colour(on_ ? D::ink : D::raised));
  p.setFont(font());
  p.setPen(context_.colour(on_ ? D::ground : D::ink2));
  p.drawText(QRectF(rect()), Qt::AlignCenter, label_);
}


// ---- Accessibility ----

namespace {

// Offers the slider both as a widget and as a value, and sends changes through the slider's own
// methods, so the enabled check, the clamping and the announcement apply to assistive tools too.
class SliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit SliderAccessible(CapsuleSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider, slider->label()) {}
  CapsuleSlider* slider() const { return static_cast<CapsuleSlider*>(widget()); }

  // The spoken value ("40 percent") as the value text and, as Qt 6.4's bridge publishes only
  // the numbers of the value, as the description Orca speaks.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value || t == QAccessible::Description) return slider()->accessibleValue();
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return 0; }  // one element: its parts are hidden
  QAccessibleInterface* child(int) const override { return nullptr; }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // Assistive tools reach the value methods through this cast; without it the numbers below
    // would go unused.
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return slider()->value(); }
  void setCurrentValue(const QVariant& value) override {
    bool ok = false;
    const double v = value.toDouble(&ok);
    // Input that is not a number is ignored; the range is left to setValue().
    if (ok) slider()->setValue(v);
  }
  QVariant maximumValue() const override { return 1.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return SliderRules::kStep; }
  QStringList actionNames() const override {
    // The names offered here are the ones doAction() handles; the inherited actions stay available
    // and go to the base class.
    return QStringList{increaseAction(), decreaseAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == increaseAction()) slider()->increment();
    else if (name == decreaseAction()) slider()->decrement();
    else QAccessibleWidget::doAction(name);
  }
};

// A toggle (Qt 6.4's bridge carries a check box's checked state), its "on"/"off" also as the
// description.
class SwitchAccessible final : public PressableAccessible {
 public:
  explicit SwitchAccessible(DockSwitch* s) : PressableAccessible(s, QAccessible::CheckBox, s->label()) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value || t == QAccessible::Description) {
      return switchValue(static_cast<DockSwitch*>(widget())->isOn());
    }
    return PressableAccessible::text(t);
  }
};

// Adds the selected state to a pressable widget. The widget and the button are two views of one
// object, passed separately because SelectableButton is reached by a cast from the widget.
class SelectableButtonAccessible final : public PressableAccessible {
 public:
  SelectableButtonAccessible(QWidget* widget, SelectableButton* button)
      : PressableAccessible(widget, pressRole(widget) == PressRole::toggle ? QAccessible::CheckBox : QAccessible::Button),
        button_(button) {}
  QAccessible::State state() const override {
    QAccessible::State s = PressableAccessible::state();
    // An unselected button reports neither flag and reads as an ordinary button.
    if (button_->selected()) {
      s.selectable = true;
      s.selected = true;
    }
    return s;
  }

 private:
  SelectableButton* button_;
};

class TextAccessible final : public QAccessibleWidget {
 public:
  explicit TextAccessible(KitText* text) : QAccessibleWidget(text, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    auto* w = static_cast<KitText*>(widget());
    if (t == QAccessible::Value) return w->accessibleValue();
    // A name set explicitly wins; otherwise the drawn text is the name.
    if (t == QAccessible::Name && w->accessibleName().isEmpty()) return w->text();
    return QAccessibleWidget::text(t);
  }
};

// Picks the interface by the object's real type and ignores the class name Qt passes. The specific
// controls are tested before the general SelectableButton, and a null result lets Qt go on to its
// other factories.
QAccessibleInterface* controlsFactory(const QString&, QObject* object) {
  if (auto* text = dynamic_cast<KitText*>(object)) return new TextAccessible(text);
  if (auto* slider = dynamic_cast<CapsuleSlider*>(object)) return new SliderAccessible(slider);
  if (auto* s = dynamic_cast<DockSwitch*>(object)) return new SwitchAccessible(s);
  auto* widget = qobject_cast<QWidget*>(object);
  if (auto* button = dynamic_cast<SelectableButton*>(object); widget && button) {
    return new SelectableButtonAccessible(widget, button);
  }
  return nullptr;
}

}  // namespace

void installSharedControlsAccessibility() {
  // Repeated calls register the factory only once.
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(controlsFactory);
}
