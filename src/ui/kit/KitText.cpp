#include "ui/kit/KitText.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "ui/kit/ShapedText.hpp"

KitText::KitText(UiContext& context, QString text, QFont font, Shade colour, QWidget* parent)
    : QWidget(parent), context_(context), text_(std::move(text)), font_(std::move(font)), colour_(colour) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void KitText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void KitText::setColour(Shade colour) {
  if (colour.token == colour_.token && colour.opacity == colour_.opacity) return;
  colour_ = colour;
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

QColor KitText::colour() const { return colour_.resolve(context_.currentAppearance()); }

QSize KitText::sizeHint() const {
  QFontMetricsF m(font_);
  return QSize(int(std::ceil(std::max(minimumWidth_, m.horizontalAdvance(text_)))), int(std::ceil(m.height())));
}

void KitText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour());
  ShapedText::draw(p, QRectF(rect()), int(alignment_) | Qt::TextSingleLine, text_);
}
