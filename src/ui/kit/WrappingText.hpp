#pragma once
// WrappingText: painted text in a kit font and a token colour that wraps at word boundaries onto
// as many lines as its width needs (or at most maxLines, the last one elided), with extra space
// between lines and an alignment per line. Its height follows its width. Text from outside is
// drawn as typed. GUI thread.
#include <QFont>
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class WrappingText final : public QWidget {
 public:
  WrappingText(UiContext& context, QFont font, Shade colour, double lineSpacing = 0, int maxLines = 0,
               Qt::Alignment alignment = Qt::AlignLeft, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(Shade colour);
  const QString& text() const { return text_; }
  QColor colour() const;
  // The number of lines at the widget's width.
  int lineCount() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the text out at a width; draws it when a painter is given. Returns the height.
  double layOut(int width, QPainter* painter, int* lines = nullptr) const;

  UiContext& context_;
  QFont font_;
  Shade colour_;
  double lineSpacing_;
  int maxLines_;
  Qt::Alignment alignment_;
  QString text_;
};
