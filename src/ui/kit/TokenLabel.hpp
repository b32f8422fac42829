#pragma once
// TokenLabel: a label of plain text (never rich text) in a kit font and a token colour that
// follows the appearance; it wraps at its width when asked, growing as tall as its lines
// need, and can be made selectable by mouse. GUI thread.
#include <QLabel>

#include "ui/kit/UiContext.hpp"

class TokenLabel final : public QLabel {
 public:
  TokenLabel(UiContext& context, const QString& text, QFont font, Shade colour, bool wrap = true,
             QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  Shade colour_;
};
