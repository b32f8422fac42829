/*
 * Shows one number supplied by the setup's callbacks and turns sideways mouse travel into calls to
 * its set callback. The widget keeps no copy of the value: painting, dragging and accessibility
 * each ask for it again, so what is seen is what the owner accepted.
 */
#include "ui/tune/ReadoutScrubber.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <limits>

#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"

ReadoutScrubber::ReadoutScrubber(UiContext& context, ReadoutScrubberSetup setup, QWidget* parent)
    : QWidget(parent), context_(context), setup_(std::move(setup)), drag_(setup_.rate, setup_.fineRate) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(kWidth, kHeight);
  setToolTip(setup_.help);
  affordance_ = new ScrubAffordance(this, true, Shade{&D::rail});
  installPaintedAccessibility();
  if (context_.storeSignal) context_.storeSignal->watch(this, storeChanges({StoreProp::speakers}));
}

QFont ReadoutScrubber::font() const { return kitFont(setup_.fontPoints, FontWeight::regular, true); }

std::vector<PaintedElement> ReadoutScrubber::accessibleElements() const {
  PaintedElement e;
  e.rect = QRectF(rect());
  e.name = setup_.accessibleName();
  e.value = setup_.accessibleValue(value());
  e.range = PaintedElement::Range{value(), std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max(),
                                  setup_.accessibleStep};
  e.setValue = setup_.set;
  return {e};
}

void ReadoutScrubber::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setFont(font());
  p.setPen(context_.colour(D::ink));
  const QString text = displayText();
  p.drawText(QRectF(rect()), Qt::AlignRight | Qt::AlignVCenter, text);
  const QFontMetricsF m(font());
  const double advance = m.horizontalAdvance(text);
  // The affordance gets the rectangle of the text alone, right-aligned like the text: an advance
  // of 30 in the 56-point frame starts at x = 26.
  affordance_->paint(p, QRectF(width() - advance, (height() - m.height()) / 2, advance, m.height()), context_);
}

void ReadoutScrubber::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  start_ = event->position();
}

void ReadoutScrubber::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  const QPointF travel = event->position() - start_;
  // The threshold holds back just the start: travel of (0.6, 0.6) is about 0.85 and waits, but
  // once the drag is active, a return close to the starting point still counts.
  if (!drag_.active() && std::hypot(travel.x(), travel.y()) < 1) return;
  setup_.set(drag_.change(value(), travel.x(), isOptionHeld(event->modifiers())));
}

void ReadoutScrubber::mouseReleaseEvent(QMouseEvent*) {
  pressed_ = false;
  drag_.end();
}

// pressed_ is not set here, so moving after the second press of a double click starts no drag.
void ReadoutScrubber::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) setup_.set(setup_.resetValue);
}
