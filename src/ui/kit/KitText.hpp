#pragma once
// KitText: one painted line of text in a kit font and a token colour (it follows the
// appearance), sized to its text or to a minimum width, with an optional accessibility value.
// Given less width than its text needs, it ends the text in an ellipsis and shows the whole
// text as its tooltip (unless its owner gave it one). Text from outside is drawn as typed
// (painted, never rich text). GUI thread.
#include <QFont>
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class KitText : public QWidget {
 public:
  KitText(UiContext& context, QString text, QFont font, Shade colour, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(Shade colour);
  void setMinimumTextWidth(double width);
  void setAlignment(Qt::Alignment alignment);
  void setAccessibleValue(const QString& value) { accessibleValue_ = value; }

  const QString& text() const { return text_; }
  // The text as drawn at the widget's width.
  const QString& shownText() const { return shown_; }
  QColor colour() const;
  const QString& accessibleValue() const { return accessibleValue_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Works out the shown text at the current width, and the tooltip that goes with it.
  void refit();

  UiContext& context_;
  QString text_;
  QString shown_;
  QString ownTip_;  // the tooltip this label set itself
  int fittedWidth_ = -1;  // the width shown_ was worked out for
  QFont font_;
  Shade colour_;
  double minimumWidth_ = 0;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  QString accessibleValue_;
};
