/*
 * Shows a bandwidth budget with a stepper, a button that clears it and a status line. Clicks,
 * arrow keys and screen-reader input all reach LinkBudgetControl::setBudget, which snaps and
 * stores the number; the clearing button stores 0 directly. Either way refresh then reads the
 * binding again and rewrites the texts. The control caches no budget of its own, so the binding
 * stays the single source.
 */
#include "ui/engineer/LinkBudgetControl.hpp"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/LinkBudgetRules.hpp"

namespace BudgetRules = LinkBudgetRules;

namespace {

// A spin button with the budget's bounds and step. Qt 6.4's bridge publishes only the numbers of
// the value, so the spoken value ("40 Mbps") is also the description, which Orca speaks.
class StepperAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit StepperAccessible(BudgetStepper* w) : QAccessibleWidget(w, QAccessible::SpinBox) {}
  BudgetStepper* stepper() const { return static_cast<BudgetStepper*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value || t == QAccessible::Description) return stepper()->accessibleValue();
    return QAccessibleWidget::text(t);
  }
  // The bridge reaches the number, bounds and step only through this cast. The static_cast
  // matters: the value interface is the second base and sits at its own address in the object,
  // which a plain conversion of this to void* would miss.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return stepper()->value(); }
  // Input that is not a number, or is NaN or infinite, is dropped without a change. Any finite
  // number goes on to the control's setter, which snaps it like a step.
  void setCurrentValue(const QVariant& value) override {
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (ok && std::isfinite(v)) stepper()->setValue(v);
  }
  QVariant maximumValue() const override { return BudgetRules::kMaxMbps; }
  QVariant minimumValue() const override { return BudgetRules::kMinMbps; }
  QVariant minimumStepSize() const override { return BudgetRules::kStepMbps; }
};

// Qt offers each installed factory the objects it needs an interface for; null leaves any other
// object to the next factory.
QAccessibleInterface* stepperFactory(const QString&, QObject* object) {
  if (auto* s = dynamic_cast<BudgetStepper*>(object)) return new StepperAccessible(s);
  return nullptr;
}

// A small triangle pointing up or down, centred in rect.
QPainterPath arrow(const QRectF& rect, bool up) {
  // Y grows downwards, so the up arrow has its base 1.25 points below the centre and its tip 1.25
  // above. Both arrows are 7 points wide and 2.5 high.
  const QPointF c = rect.center();
  const double w = 3.5, h = 2.5;
  QPainterPath path;
  if (up) {
    path.moveTo(c.x() - w, c.y() + h / 2);
    path.lineTo(c.x() + w, c.y() + h / 2);
    path.lineTo(c.x(), c.y() - h / 2);
  } else {
    path.moveTo(c.x() - w, c.y() - h / 2);
    path.lineTo(c.x() + w, c.y() - h / 2);
    path.lineTo(c.x(), c.y() + h / 2);
  }
  path.closeSubpath();
  return path;
}

}  // namespace

// ---- BudgetStepper ----

BudgetStepper::BudgetStepper(UiContext& context, std::function<void()> up, std::function<void()> down,
                             QWidget* parent)
    : QWidget(parent), context_(context), up_(std::move(up)), down_(std::move(down)) {
  // The static local runs the install once, for the first stepper built; later steppers skip it,
  // so the factory is not registered again.
  static const bool installed = (QAccessible::installFactory(stepperFactory), true);
  (void)installed;
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::StrongFocus);
  setProperty("quillaryFocusRing", true);
  setAccessibleName(q(BudgetRules::kTitle));
  setFixedSize(sizeHint());
}

// The control calls this on every refresh, so equal text returns early; otherwise a screen reader
// would be notified at each meter tick. The new text is stored before the event goes out because
// StepperAccessible::text reads it back from here.
void BudgetStepper::setAccessibleValue(const QString& value) {
  if (value == accessibleValue_) return;
  accessibleValue_ = value;
  // The explicit this-> is needed: the parameter named value hides the method, and the event must
  // carry the number, not the spoken text.
  QAccessibleValueChangeEvent changed(this, this->value());
  QAccessible::updateAccessibility(&changed);
  announceValueText(this, value);
}

void BudgetStepper::setValueAccess(std::function<double()> get, std::function<void(double)> set) {
  get_ = std::move(get);
  set_ = std::move(set);
}

QSize BudgetStepper::sizeHint() const { return QSize(int(kWidth), int(kHeight)); }
// At the fixed height of 22 the up half covers y 0 to 11 and the down half 11 to 22. Painting and
// hit testing share these rectangles, so the arrows stay centred in the areas that take clicks.
QRectF BudgetStepper::upRect() const { return QRectF(0, 0, width(), height() / 2.0); }
QRectF BudgetStepper::downRect() const { return QRectF(0, height() / 2.0, width(), height() / 2.0); }

void BudgetStepper::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(context_.colour(D::raised));
  p.drawRoundedRect(QRectF(rect()), 4, 4);
  p.fillRect(QRectF(2, height() / 2.0 - 0.5, width() - 4, 1), context_.colour(D::hair));
  p.fillPath(arrow(upRect(), true), context_.colour(D::ink2));
  p.fillPath(arrow(downRect(), false), context_.colour(D::ink2));
}

void BudgetStepper::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // QRectF::contains counts the edges, so a click at exactly y = 11 lies in both halves; up is
  // tested first and wins.
  if (upRect().contains(event->position())) {
    if (up_) up_();
  } else if (downRect().contains(event->position())) {
    if (down_) down_();
  }
}

void BudgetStepper::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up && up_) {
    up_();
  } else if (event->key() == Qt::Key_Down && down_) {
    down_();
  } else {
    // Other keys, and an arrow without a callback, go to the base class, which lets the parent
    // widget have them.
    QWidget::keyPressEvent(event);
  }
}

// ---- LinkBudgetControl ----

Binding<double> LinkBudgetControl::storedSetting() {
  // The lambdas capture nothing and go to the settings on each call, so the binding can outlive
  // any control.
  return {[] { return Settings::standard().doubleForKey(NetNode::kLinkBudgetKey); },
          [](double v) { Settings::standard().setDouble(NetNode::kLinkBudgetKey, v); }};
}

LinkBudgetControl::LinkBudgetControl(UiContext& context, Binding<double> stored, QWidget* parent)
    : QWidget(parent), context_(context), stored_(std::move(stored)) {
  setToolTip(q(BudgetRules::kGroupHelp));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(4);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new KitText(context_, q(BudgetRules::kTitle), kitFont(kTitlePoints, FontWeight::semibold), Shade{&D::ink}));
  row->addStretch(1);
  value_ = new KitText(context_, QString(), kitFont(kTitlePoints, FontWeight::regular, true), Shade{&D::ink});
  row->addWidget(value_);
  stepper_ = new BudgetStepper(context_, [this] { stepUp(); }, [this] { stepDown(); });
  // This must come before the refresh at the end of the constructor: that refresh sets the spoken
  // text, and its change event asks the stepper for its number, which is 0 until a getter is set.
  stepper_->setValueAccess([this] { return budget(); }, [this](double mbps) { setBudget(mbps); });
  row->addWidget(stepper_);
  default_ = new RaisedCapsuleButton(context_, q(BudgetRules::kDefaultButton), kitFont(kTitlePoints, FontWeight::medium), 10, 22,
                                     [this] {
                                       // Bypasses setBudget because 0 marks that no budget is
                                       // stored and is not a budget to be snapped. The explicit
                                       // refresh then hides this button.
                                       stored_.set(0);
                                       refresh();
                                     });
  default_->setToolTip(q(BudgetRules::kDefaultHelp));
  row->addWidget(default_);
  v->addLayout(row);
  status_ = new WrappingText(context_, kitFont(kSmallPoints, FontWeight::regular, true), Shade{&D::ink2, 0.8});
  v->addWidget(status_);

  if (context_.storeSignal) {
    context_.storeSignal->watch(
        this, storeChanges({StoreProp::live, StoreProp::tick, StoreProp::speakers, StoreProp::excludedDevices}),
        [this] { refresh(); });
  }
  refresh();
}

double LinkBudgetControl::budget() const { return BudgetRules::shownBudget(stored_.get()); }

// Redraws by itself because the stored budget is not among the store properties watched above, so
// the write alone would leave the old text on screen.
void LinkBudgetControl::setBudget(double proposed) {
  stored_.set(BudgetRules::snap(proposed));
  refresh();
}

// Steps start from the budget on display, not from the raw stored number, which is 0 while none is
// stored.
void LinkBudgetControl::stepUp() { setBudget(BudgetRules::proposeUp(budget())); }
void LinkBudgetControl::stepDown() { setBudget(BudgetRules::proposeDown(budget())); }

void LinkBudgetControl::refresh() {
  const double stored = stored_.get();
  const double shown = BudgetRules::shownBudget(stored);
  const bool unset = BudgetRules::isUnset(stored);
  value_->setText(q(BudgetRules::budgetText(shown)));
  stepper_->setAccessibleValue(q(BudgetRules::accessibleValue(shown)));
  default_->setVisible(!unset);

  // Only one of the sent and planned figures is filled in, chosen by the live flag; the other
  // keeps its default. Without a store neither is, but the stream count and the budget still come
  // from the node layer.
  BudgetRules::LinkFacts facts;
  facts.streams = int(NetNode::sentTiers().size());
  if (context_.store) {
    facts.live = context_.store->live.get();
    if (facts.live) {
      facts.sentMbps = NetNode::sentMbps();
    } else {
      facts.plannedMbps = context_.store->linkPlannedMbps();
    }
  }
  // The status line is judged against the limit the node layer reports, not against the shown
  // value computed above.
  facts.budgetMbps = NetNode::linkBudgetMbps();
  status_->setText(q(BudgetRules::statusLine(facts, unset)));
  // Sets the colour in both cases, so the alert clears on the first refresh after the link is back
  // within budget.
  status_->setColour(BudgetRules::linkOver(facts) ? Shade{&D::alert, 0.9} : Shade{&D::ink2, 0.8});
}
