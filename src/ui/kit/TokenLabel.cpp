#include "ui/kit/TokenLabel.hpp"

TokenLabel::TokenLabel(UiContext& context, const QString& text, QFont font, Shade colour, bool wrap, QWidget* parent)
    : QLabel(parent), context_(context), colour_(colour) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setFont(font);
  setWordWrap(wrap);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setAttribute(Qt::WA_TranslucentBackground);
}

void TokenLabel::paintEvent(QPaintEvent* event) {
  // The palette takes the token's colour for the appearance now (set only when it differs, so
  // the palette change does not ask for another paint each time).
  const QColor wanted = colour_.resolve(context_.currentAppearance());
  if (palette().color(QPalette::WindowText) != wanted) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, wanted);
    p.setColor(QPalette::Text, wanted);
    setPalette(p);
  }
  QLabel::paintEvent(event);
}
