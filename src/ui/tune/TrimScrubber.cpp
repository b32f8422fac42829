/*
 * Shows one channel's trim and turns sideways mouse travel into new trims. Painting, the
 * accessible element and the drag fetch the number through value(), and changes go out through
 * setTrim(), so the store remains its one holder. A press notes where the pointer started, moves
 * feed the total travel from there to the drag object, and the release ends the drag.
 */
#include "ui/tune/TrimScrubber.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <limits>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"

namespace RR = RoleRowRules;

namespace {

QFont displayFont() { return kitFont(11.5, FontWeight::regular, true); }

}  // namespace

TrimScrubber::TrimScrubber(UiContext& context, std::string device, int channel, QWidget* parent)
    : QWidget(parent), context_(context), device_(std::move(device)), channel_(channel) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(kWidth, kHeight);
  setToolTip(QString::fromUtf8(RR::kTrimHelp.data(), qsizetype(RR::kTrimHelp.size())));
  affordance_ = new ScrubAffordance(this, true, Shade{&D::rail});
  installPaintedAccessibility();
  if (context_.storeSignal) context_.storeSignal->watch(this, storeChanges({StoreProp::speakers}));
}

double TrimScrubber::value() const {
  for (const auto& d : context_.store->speakers.get()) {
    if (d.id != device_) continue;
    for (const auto& c : d.chans) {
      if (c.id == channel_) return c.trim;
    }
  }
  return 0;
}

QString TrimScrubber::displayText() const { return QString::fromStdString(RR::trimDisplay(value())); }

QColor TrimScrubber::displayColour() const { return context_.colour(RR::trimIsStrong(value()) ? D::ink : D::ink3); }

std::vector<PaintedElement> TrimScrubber::accessibleElements() const {
  PaintedElement e;
  e.rect = QRectF(rect());
  e.name = QString::fromStdString(RR::trimAccessibleLabel(channel_));
  e.value = displayText();
  // The store clamps; the element passes any value through.
  e.range = PaintedElement::Range{value(), std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max(),
                                  RR::kTrimAccessibleStep};
  // The cast is needed because this method is const while setting a trim is not. The callback
  // holds the plain widget pointer, so it must not be called after the scrubber is gone.
  e.setValue = [this](double v) { const_cast<TrimScrubber*>(this)->setTrim(v); };
  return {e};
}

void TrimScrubber::setTrim(double trim) {
  context_.store->setTrim(device_, channel_, trim);
  update();
}

void TrimScrubber::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setFont(displayFont());
  p.setPen(displayColour());
  const QString text = displayText();
  p.drawText(QRectF(rect()), Qt::AlignRight | Qt::AlignVCenter, text);
  const double advance = QFontMetricsF(displayFont()).horizontalAdvance(text);
  const double h = QFontMetricsF(displayFont()).height();
  // The text is right-aligned, so the affordance starts where the text does: an advance of 40 in
  // the width of 62 puts it at x = 22.
  affordance_->paint(p, QRectF(width() - advance, (height() - h) / 2, advance, h), context_);
}

void TrimScrubber::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  startX_ = event->position().x();
}

void TrimScrubber::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  const double travel = event->position().x() - startX_;
  // A drag begins after one point of travel; from then on every move is a change.
  if (!drag_.active() && std::fabs(travel) < 1) return;
  // The travel is the total since the press, not the step since the last move: 20 points to the
  // right from -3 dB give -3 + 20 × 0.06 = -1.8 dB, or -2.8 dB with Alt.
  setTrim(drag_.change(value(), travel, isOptionHeld(event->modifiers())));
}

void TrimScrubber::mouseReleaseEvent(QMouseEvent*) {
  pressed_ = false;
  drag_.end();
}

void TrimScrubber::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt sends this event in place of the second press, so pressed_ stays false and a small move
  // before the release cannot drag the trim away from 0.
  if (event->button() == Qt::LeftButton) setTrim(0);
}
