/*
 * Builds the rows with each routed speaker's bass share, EQ switch and crossover, and the chips
 * that choose the correction target. Both sections work in one direction: a click or drag writes
 * to the store, and the store's signal runs refresh(), which brings the widgets into line. The
 * pill and the chips therefore do not change their own look when clicked. BassSection keeps its
 * rows by speaker id, while TargetSection makes its chips once and only switches them on or off.
 */
#include "ui/tune/BassSection.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/KeyboardControls.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/TuneInspectorRules.hpp"

namespace TuneRules = TuneInspectorRules;

namespace {

constexpr double kPillHeight = 19;
constexpr double kPillOutside = 3;

QFont pillFont() { return kitFont(9.5, FontWeight::semibold); }

// Returns a pointer into the store's own speaker list, or null for an unknown id. Use it at once
// and do not keep it, since a change to the list can leave it dangling.
const SpeakerDevice* findSpeaker(const AppStore& store, const std::string& id) {
  for (const auto& d : store.speakers.get()) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

ReadoutScrubberSetup xoverSetup(UiContext& context, const std::string& device) {
  ReadoutScrubberSetup setup;
  setup.fontPoints = 11.5;
  setup.rate = TuneRules::kXoverStepHz;
  setup.fineRate = TuneRules::kXoverFineStepHz;
  setup.resetValue = TuneRules::kXoverDefaultHz;
  setup.accessibleStep = TuneRules::kXoverAccessibleStep;
  setup.help = q(TuneRules::kXoverHelp);
  auto store = context.store;
  // A speaker that is gone reads as the default crossover.
  setup.value = [store, device] {
    const SpeakerDevice* d = findSpeaker(*store, device);
    return d ? d->dsp.xover : TuneRules::kXoverDefaultHz;
  };
  setup.set = [store, device](double hz) { store->setXover(device, hz); };
  setup.display = [](double hz) { return q(TuneRules::xoverDisplay(hz)); };
  // Looks the name up at each call, so a renamed speaker is announced correctly; one that is gone
  // is announced by its id.
  setup.accessibleName = [store, device] {
    const SpeakerDevice* d = findSpeaker(*store, device);
    return q(TuneRules::xoverAccessibleLabel(d ? d->name : device));
  };
  setup.accessibleValue = [](double hz) { return q(TuneRules::xoverAccessibleValue(hz)); };
  return setup;
}

}  // namespace

// ---- XoverScrubber ----

XoverScrubber::XoverScrubber(UiContext& context, std::string device, QWidget* parent)
    : ReadoutScrubber(context, xoverSetup(context, device), parent) {}

// ---- EqPill ----

EqPill::EqPill(UiContext& context, std::string device, QWidget* parent)
    : QWidget(parent), context_(context), device_(std::move(device)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  installPaintedAccessibility();
  // A starting state that also sets the tooltip; the speaker's real state arrives with
  // BassRow::setDevice().
  setOn(true);
}

void EqPill::setOn(bool on) {
  on_ = on;
  setToolTip(q(on ? TuneRules::kEqOnHelp : TuneRules::kEqOffHelp));
  update();
}

QColor EqPill::fillColour() const { return context_.colour(on_ ? D::ink : D::raised); }
QColor EqPill::textColour() const { return context_.colour(on_ ? D::ground : D::ink3); }

QSize EqPill::sizeHint() const {
  const double w = QFontMetricsF(pillFont()).horizontalAdvance(QStringLiteral("EQ")) + 16;
  // The widget is 19 + 2 * 3 = 25 high and the pill is drawn from 3 to 22. The strips above and
  // below belong to the click area, which makes the small pill easier to hit.
  return QSize(int(std::ceil(w)), int(kPillHeight + 2 * kPillOutside));
}

std::vector<PaintedElement> EqPill::accessibleElements() const {
  PaintedElement e;
  e.rect = QRectF(rect());
  e.name = QStringLiteral("EQ");
  e.role = PaintedElement::Role::button;
  e.selected = on_;
  // Takes the same store call as a mouse click. on_ is left alone and follows when the row is next
  // given its device.
  e.press = [this] { context_.store->toggleDeviceEQ(device_); };
  return {e};
}

void EqPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF pill(0, kPillOutside, width(), kPillHeight);
  p.fillPath(capsule(pill), fillColour());
  p.setFont(pillFont());
  p.setPen(textColour());
  p.drawText(pill, Qt::AlignCenter, QStringLiteral("EQ"));
}

// Pressing another button while the left one is held clears the flag, so that click is dropped.
void EqPill::mousePressEvent(QMouseEvent* event) { pressed_ = event->button() == Qt::LeftButton; }

void EqPill::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && rect().contains(event->position().toPoint());
  // Cleared before the store is called, so that the handler touches no member after the toggle,
  // whatever refresh it sets off.
  pressed_ = false;
  if (click) context_.store->toggleDeviceEQ(device_);
}

// ---- BassRow ----

BassRow::BassRow(UiContext& context, const std::string& id, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  name_ = new ElidedText(context_, kitFont(11.5), Shade{&D::ink2});
  h->addWidget(name_, 1);
  share_ = new KitText(context_, QString(), kitFont(10, FontWeight::regular, true), Shade{&D::ink2});
  h->addWidget(share_);
  // The pill and the scrubber are tied to the id for good, so setDevice() must always be given the
  // speaker this row was made for.
  pill_ = new EqPill(context_, id);
  h->addWidget(pill_);
  scrubber_ = new XoverScrubber(context_, id);
  h->addWidget(scrubber_);
}

void BassRow::setDevice(const SpeakerDevice& device, bool selected) {
  name_->setText(q(device.name));
  name_->setColour(selected ? Shade{&D::ink} : Shade{&D::ink2});
  // The share is optional. Without one the label is emptied and hidden, and because a layout gives
  // hidden widgets no room, the name takes over the space.
  const auto share = TuneRules::bassShareText(device, context_.store->playingNow(device));
  share_->setText(q(share.value_or("")));
  share_->setVisible(share.has_value());
  pill_->setOn(device.eqOn);
  // The crossover is not passed on: the scrubber reads it from the store when it repaints.
  scrubber_->update();
}

// ---- BassSection ----

BassSection::BassSection(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new SectionLabel(context_, QStringLiteral("Bass"), Shade{&D::ink2}));
  rowsBox_ = new QWidget;
  rowsBox_->setAttribute(Qt::WA_TranslucentBackground);
  auto* rowsLayout = new QVBoxLayout(rowsBox_);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(8);
  rows_ = std::make_unique<KeyedRows<BassRow>>(rowsLayout);
  column->addWidget(rowsBox_);
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::speakers, P::selected, P::live}), [this] { refresh(); });
  }
  refresh();
}

void BassSection::refresh() {
  AppStore& store = *context_.store;
  const auto& selected = store.selected.get();
  rows_->begin();
  for (const auto& d : store.speakers.get()) {
    // A speaker without routed channels is never taken, so a row it had from an earlier pass is
    // dropped by end().
    if (d.routedChannels().empty()) continue;
    BassRow* row = rows_->take(d.id, [&] { return new BassRow(context_, d.id); });
    row->setDevice(d, selected.count(d.id) > 0);
  }
  rows_->end();
  // Hides the empty box so that it takes no room in the column; the heading stays visible.
  rowsBox_->setVisible(!rows_->empty());
}

// ---- TargetSection ----

TargetSection::TargetSection(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new SectionLabel(context_, QStringLiteral("Correction target"), Shade{&D::ink2}));
  auto* chips = new QHBoxLayout;
  chips->setSpacing(6);
  // The chips are added in the order of kTargets, and refresh() relies on chips_[i] belonging to
  // kTargets[i].
  for (std::string_view target : TuneRules::kTargets) {
    auto* chip = new ChipButton(context_, q(TuneRules::targetLabel(target)), false, true, std::nullopt,
                                [this, target] { context_.store->tuneTarget.set(std::string(target)); });
    chips_.push_back(chip);
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  column->addLayout(chips);
  auto* caption = new WrappingText(context_, kitFont(10.5), Shade{&D::ink3});
  caption->setText(q(TuneRules::kTargetCaption));
  column->addWidget(caption);
  if (context_.storeSignal) context_.storeSignal->watch(this, storeChanges({StoreProp::tuneTarget}), [this] { refresh(); });
  refresh();
}

void TargetSection::refresh() {
  const std::string& target = context_.store->tuneTarget.get();
  // Sets every chip, not just the new one, so the previous choice goes off in the same pass. A
  // stored target that matches none of kTargets leaves all chips off.
  for (std::size_t i = 0; i < chips_.size(); ++i) chips_[i]->setOn(target == TuneRules::kTargets[i]);
}
