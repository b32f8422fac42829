#pragma once
// ElidedText: one painted line of text in a kit font and a token colour that takes the width its
// layout gives it and cuts the text to fit (at the tail, or in the middle), never wrapping. Text
// from outside is drawn as typed. GUI thread.
#include <QFont>
#include <QWidget>

#include "ui/UiContext.hpp"

class ElidedText final : public QWidget {
 public:
  ElidedText(UiContext& context, QFont font, Shade colour, Qt::TextElideMode mode = Qt::ElideRight,
             QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(Shade colour);
  const QString& text() const { return text_; }
  QColor colour() const;
  // The text as drawn at the widget's width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QFont font_;
  Shade colour_;
  Qt::TextElideMode mode_;
  QString text_;
};
