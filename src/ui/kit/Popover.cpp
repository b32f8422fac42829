/*
 * Keeps a popup window and a boolean flag in step both ways: sync() reads the flag and shows or
 * hides the window, and hideEvent() writes false back when the window closes by itself. The flag
 * is the source of truth, so opening goes through setting it and then sync().
 */
#include "ui/kit/Popover.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/UiContext.hpp"

Popover::Flag Popover::storeFlag(AppStore& store, Prop<bool> AppStore::*member) {
  // The closures keep this pointer, so the store must outlive the flag.
  AppStore* s = &store;
  return Flag{[s, member] { return (s->*member).get(); }, [s, member](bool value) { (s->*member).set(value); }};
}

Popover::Popover(UiContext& context, QWidget* anchor, Flag flag, QWidget* content, StoreChanges reads)
    : QWidget(anchor, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      context_(context),
      anchor_(anchor),
      flag_(std::move(flag)) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  // The top margin is 10 + 7 = 17, which keeps the content clear of the arrow.
  layout->setContentsMargins(kCornerRadius, kCornerRadius + kArrowHeight, kCornerRadius, kCornerRadius);
  if (content) layout->addWidget(content);
  if (context_.storeSignal && reads.any()) context_.storeSignal->watch(this, reads, [this] { sync(); });
}

void Popover::sync() {
  bool want = flag_.get && flag_.get();
  if (want && !isVisible()) {
    // The size must be final before place(), which centres the window by its width.
    adjustSize();
    place();
    show();
  } else if (!want && isVisible()) {
    hide();
  }
}

void Popover::place() {
  if (!anchor_) return;
  QPoint bottomCentre = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
  move(bottomCentre.x() - width() / 2, bottomCentre.y());
}

void Popover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QRectF body(0, kArrowHeight, width(), height() - kArrowHeight);
  QPainterPath shape;
  shape.addRoundedRect(body, kCornerRadius, kCornerRadius);
  QPainterPath arrow;
  double mid = width() / 2.0;
  // The arrow's base reaches half a point into the body, so the union is one outline with no line
  // between them.
  arrow.moveTo(mid - kArrowWidth / 2.0, kArrowHeight + 0.5);
  arrow.lineTo(mid, 0);
  arrow.lineTo(mid + kArrowWidth / 2.0, kArrowHeight + 0.5);
  arrow.closeSubpath();
  shape = shape.united(arrow);
  p.fillPath(shape, context_.colour(D::surface));
  p.setPen(QPen(context_.colour(D::hair), 1));
  p.drawPath(shape);
}

void Popover::mousePressEvent(QMouseEvent* event) {
  // A press outside closes the popup; on the anchor it must not reach the anchor as well, or a
  // toggle would reopen at once.
  bool onAnchor = anchor_ && anchor_->rect().contains(anchor_->mapFromGlobal(event->globalPosition().toPoint()));
  // Set anew on each press, so a press elsewhere is replayed again after one on the anchor.
  setAttribute(Qt::WA_NoMouseReplay, onAnchor);
  QWidget::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // When sync() did the hiding, the flag is already false and is not written a second time.
  if (flag_.get && flag_.get() && flag_.set) flag_.set(false);
}
