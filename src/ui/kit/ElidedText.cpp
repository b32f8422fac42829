#include "ui/kit/ElidedText.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

ElidedText::ElidedText(UiContext& context, QFont font, Shade colour, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), context_(context), font_(std::move(font)), colour_(colour), mode_(mode) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedText::setText(const QString& text) {
  if (text == text_) return;
  const QSize hint = sizeHint();
  text_ = text;
  naturalWidth_.reset();
  syncTip();
  // The layout is asked again only when the line's size changed: a reading that moves on every
  // meter tick in a monospaced font keeps its width, and a layout request reaches the window's
  // top layout.
  if (sizeHint() != hint) updateGeometry();
  update();
}

void ElidedText::setColour(Shade colour) {
  colour_ = colour;
  update();
}

void ElidedText::setMinimumScale(double scale) {
  minimumScale_ = scale;
  syncTip();
  update();
}

void ElidedText::resizeEvent(QResizeEvent*) { syncTip(); }

void ElidedText::syncTip() {
  const QString tip = !text_.isEmpty() && shownText() != text_ ? text_ : QString();
  if (toolTip() != ownTip_ || tip == ownTip_) return;  // an owner's tooltip stands
  ownTip_ = tip;
  setToolTip(tip);
}

QColor ElidedText::colour() const { return colour_.resolve(context_.currentAppearance()); }

QFont ElidedText::fittedFont() const {
  const double natural = naturalWidth();
  if (minimumScale_ >= 1 || natural <= width() || natural <= 0) return font_;
  QFont font = font_;
  font.setPointSizeF(font_.pointSizeF() * std::max(minimumScale_, double(width()) / natural));
  return font;
}

QString ElidedText::shownText() const {
  // A text that fits is shown whole (the cut would measure it again to find that out).
  if (naturalWidth() <= width()) return text_;
  return QFontMetricsF(fittedFont()).elidedText(text_, mode_, width());
}

int ElidedText::shrunkWidth() const {
  if (minimumScale_ >= 1 || text_.isEmpty()) return 0;
  QFont font = font_;
  font.setPointSizeF(font_.pointSizeF() * minimumScale_);
  return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text_)));
}

double ElidedText::naturalWidth() const {
  if (!naturalWidth_) naturalWidth_ = QFontMetricsF(font_).horizontalAdvance(text_);
  return *naturalWidth_;
}

QSize ElidedText::sizeHint() const {
  return QSize(int(std::ceil(naturalWidth())), int(std::ceil(QFontMetricsF(font_).height())));
}

QSize ElidedText::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void ElidedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(fittedFont());
  p.setPen(colour());
  p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}
