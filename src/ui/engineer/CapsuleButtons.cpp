/*
 * Paints two fixed-size capsule buttons and leaves clicks to their ClickArea base, which receives
 * the action. Each constructor stores label, font and insets first and then fixes the widget at
 * its own sizeHint, so the size is measured once. The painted capsules fill that whole rectangle.
 * Only the outline button has state that changes later: setLit, which alters colours but not size.
 */
#include "ui/engineer/CapsuleButtons.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "ui/kit/KitShapes.hpp"

RaisedCapsuleButton::RaisedCapsuleButton(UiContext& context, QString label, QFont font, double sideInset,
                                         double height, std::function<void()> action, QWidget* parent)
    : ClickArea(std::move(action), parent),
      context_(context),
      label_(std::move(label)),
      font_(std::move(font)),
      sideInset_(sideInset),
      height_(height) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(label_);
  setFixedSize(sizeHint());
}

QSize RaisedCapsuleButton::sizeHint() const {
  // Rounds up so the label is not cut: a text 61.3 wide with insets of 12 gives 85.3, hence 86.
  return QSize(int(std::ceil(QFontMetricsF(font_).horizontalAdvance(label_) + 2 * sideInset_)), int(std::ceil(height_)));
}

void RaisedCapsuleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), context_.colour(D::raised));
  p.setFont(font_);
  p.setPen(context_.colour(D::ink2));
  p.drawText(QRectF(rect()), Qt::AlignCenter, label_);
}


OutlineCapsuleButton::OutlineCapsuleButton(UiContext& context, QString label, QFont font, QMarginsF inset,
                                           std::function<void()> action, QWidget* parent)
    : ClickArea(std::move(action), parent),
      context_(context),
      label_(std::move(label)),
      font_(std::move(font)),
      inset_(inset) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(label_);
  setFixedSize(sizeHint());
}

void OutlineCapsuleButton::setLit(bool lit) {
  // Setting the same state again costs no repaint, so owners may call this on every refresh.
  if (lit_ == lit) return;
  lit_ = lit;
  update();
}

QSize OutlineCapsuleButton::sizeHint() const {
  const QFontMetricsF m(font_);
  return QSize(int(std::ceil(m.horizontalAdvance(label_) + inset_.left() + inset_.right())),
               int(std::ceil(m.height() + inset_.top() + inset_.bottom())));
}

void OutlineCapsuleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  p.fillPath(capsule(r), context_.colour(D::ink, lit_ ? 0.16 : 0.05));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(context_.colour(D::ink, lit_ ? 0.35 : 0.10), 1));
  // A 1-wide pen straddles its path, so the path is pulled in by half: a 60 × 20 button strokes a
  // 59 × 19 capsule and no part of the line falls outside the widget.
  p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
  p.setFont(font_);
  p.setPen(context_.colour(lit_ ? D::ink : D::ink2));
  p.drawText(r, Qt::AlignCenter, label_);
}

