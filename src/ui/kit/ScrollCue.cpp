/*
 * Lays a click-through overlay on the port and decides at paint time, from the column's position
 * against the seen rectangle, which fades to draw. An event filter on port and column keeps the
 * overlay's size, stacking and painting current. The column has to be a direct child of the port,
 * since its y() is compared with port coordinates.
 */
#include "ui/kit/ScrollCue.hpp"

#include <QEvent>
#include <algorithm>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// The chevron under the foot's fade: this wide, this tall, its tip this far above the foot.
constexpr double kChevronWidth = 12;
constexpr double kChevronHeight = 5;
constexpr double kChevronLift = 7;

}  // namespace

ScrollCue::ScrollCue(UiContext& context, QWidget* port, QWidget* column, Shade fill)
    : QWidget(port), context_(context), port_(port), column_(column), fill_(fill) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  port_->installEventFilter(this);
  column_->installEventFilter(this);
  setGeometry(port_->rect());
  raise();
}

QRect ScrollCue::seen() const {
  QRect frame = port_->rect();
  for (const QWidget* p = port_->parentWidget(); p; p = p->parentWidget()) {
    // The parent's rectangle in port coordinates. With the port at y 40 in a parent 300 tall it
    // spans -40 to 259, so a port 400 tall is seen down to 259.
    frame &= QRect(port_->mapFrom(p, QPoint(0, 0)), p->size());
    // A window is not clipped by its own parent, so the walk ends there.
    if (p->isWindow()) break;
  }
  return frame;
}

bool ScrollCue::moreBelow() const {
  // QRect::bottom() is top + height - 1. For a seen part 200 tall it is 199, so the column's end
  // must pass 201: one pixel of overflow is ignored, two count.
  return column_->isVisibleTo(port_) && column_->y() + column_->height() > seen().bottom() + 2;
}

bool ScrollCue::moreAbove() const { return column_->isVisibleTo(port_) && column_->y() < seen().top() - 1; }

bool ScrollCue::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == port_ && (type == QEvent::Resize || type == QEvent::Show)) {
    setGeometry(port_->rect());
    raise();
  } else if (watched == port_ && type == QEvent::ChildAdded) {
    raise();  // stays over a view added to the port later
  } else if (watched == column_ && (type == QEvent::Move || type == QEvent::Resize)) {
    update();
  }
  // The filter only observes; port and column still handle their events.
  return false;
}

void ScrollCue::paintEvent(QPaintEvent*) {
  const bool below = moreBelow(), above = moreAbove();
  if (!below && !above) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor solid = fill_.resolve(context_.currentAppearance());
  QColor clear = solid;
  // The same colour at zero alpha, so only the opacity changes along the fade.
  clear.setAlphaF(0);
  const QRectF view(seen());
  // QRectF's bottom is top + height, the true edge, unlike the QRect value in moreBelow().
  const double w = width(), top = view.top(), foot = view.bottom();
  // In a low port each fade takes at most a third, so both together leave the middle third free:
  // 60 high gives 20 each.
  const double fade = std::min(kFade, view.height() / 3);
  if (above) {
    QLinearGradient g(0, top, 0, top + fade);
    g.setColorAt(0, solid);
    g.setColorAt(1, clear);
    p.fillRect(QRectF(0, top, w, fade), g);
  }
  if (below) {
    QLinearGradient g(0, foot - fade, 0, foot);
    g.setColorAt(0, clear);
    g.setColorAt(1, solid);
    p.fillRect(QRectF(0, foot - fade, w, fade), g);
    QPainterPath chevron;
    const double tip = foot - kChevronLift;
    chevron.moveTo(w / 2 - kChevronWidth / 2, tip - kChevronHeight);
    chevron.lineTo(w / 2, tip);
    chevron.lineTo(w / 2 + kChevronWidth / 2, tip - kChevronHeight);
    QPen pen(context_.colour(D::ink3), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
  }
}
