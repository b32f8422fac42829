#pragma once
// ElidedText: one painted line of text in a kit font and a token colour that takes the width its
// layout gives it and cuts the text to fit (at the tail, or in the middle), never wrapping; with a
// minimum scale below 1 it first shrinks the font, down to that fraction of its size. A cut text
// shows in whole as the tooltip (unless its owner gave one). Text from outside is drawn as typed.
// GUI thread.
#include <QFont>
#include <QWidget>
#include <optional>

#include "ui/kit/UiContext.hpp"

class ElidedText final : public QWidget {
 public:
  ElidedText(UiContext& context, QFont font, Shade colour, Qt::TextElideMode mode = Qt::ElideRight,
             QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(Shade colour);
  // How far the font may shrink before the text is cut (1: not at all).
  void setMinimumScale(double scale);
  const QString& text() const { return text_; }
  QColor colour() const;
  // The text as drawn at the widget's width.
  QString shownText() const;
  // The width the text needs at its smallest size (0 when it may not shrink: it is cut instead).
  int shrunkWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The whole text as the tooltip while it is cut.
  void syncTip();

  UiContext& context_;
  QFont font_;
  Shade colour_;
  Qt::TextElideMode mode_;
  QString text_;
  double minimumScale_ = 1.0;
  QString ownTip_;  // the tooltip this line set itself

  // The font the text is drawn in at the widget's width.
  QFont fittedFont() const;
  // The text's width in the kit font, measured once per text: a reading that changes on every
  // meter tick is asked for it by the size check, the tooltip and the paint.
  double naturalWidth() const;
  mutable std::optional<double> naturalWidth_;
};
