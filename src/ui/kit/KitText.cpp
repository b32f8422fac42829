/*
 * Fits one line of text to the widget's width and paints it. refit() derives the drawn text and
 * the tooltip from the full text, and runs on a text change, on a resize and before a paint whose
 * width differs from the last fit. The size hint is measured from the full text, so a shortened
 * label still asks for the room it needs.
 */
#include "ui/kit/KitText.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "ui/kit/ShapedText.hpp"

KitText::KitText(UiContext& context, QString text, QFont font, Shade colour, QWidget* parent)
    : QWidget(parent), context_(context), text_(std::move(text)), font_(std::move(font)), colour_(colour) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  shown_ = text_;
}

void KitText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  refit();
  updateGeometry();
  update();
}

void KitText::setColour(Shade colour) {
  if (colour.token == colour_.token && colour.opacity == colour_.opacity) return;
  colour_ = colour;
  // Colour does not affect the size, so a repaint is enough.
  update();
}

void KitText::setMinimumTextWidth(double width) {
  minimumWidth_ = width;
  updateGeometry();
}

void KitText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void KitText::resizeEvent(QResizeEvent*) { refit(); }

void KitText::refit() {
  fittedWidth_ = width();
  const double room = fittedWidth_;
  QFontMetricsF m(font_);
  // Half a point of slack: the layout rounds the width the text asked for.
  shown_ = m.horizontalAdvance(text_) <= room + 0.5 ? text_ : m.elidedText(text_, Qt::ElideRight, room);
  const QString tip = shown_ == text_ ? QString() : text_;
  // A tooltip differing from the last one set here came from the owner. When the text fits again,
  // the empty tip clears this label's own.
  if (toolTip() != ownTip_ || tip == ownTip_) return;  // an owner's tooltip stands
  ownTip_ = tip;
  setToolTip(tip);
}

// Resolved at each call, so a repaint picks up a changed appearance.
QColor KitText::colour() const { return colour_.resolve(context_.currentAppearance()); }

QSize KitText::sizeHint() const {
  QFontMetricsF m(font_);
  return QSize(int(std::ceil(std::max(minimumWidth_, m.horizontalAdvance(text_)))), int(std::ceil(m.height())));
}

void KitText::paintEvent(QPaintEvent*) {
  if (fittedWidth_ != width()) refit();
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour());
  ShapedText::draw(p, QRectF(rect()), int(alignment_) | Qt::TextSingleLine, shown_);
}
