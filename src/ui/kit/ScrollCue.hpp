#pragma once
// ScrollCue: the sign that a column scrolls. Over the foot of the part of the port that is seen
// (a port may itself be cut by a parent, as a panel standing whole in a snapshot is), while more
// of the column lies below, a fade into the panel's fill and a small chevron; over its head,
// while some lies above, a fade. It follows the column's moves and the port's size, and is
// transparent for the mouse. GUI thread.
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class ScrollCue final : public QWidget {
 public:
  static constexpr double kFade = 28;

  // port: what the column is seen through (a scroller's viewport, or the panel that cuts a
  // column standing whole); column: the content, a child of port; fill: the panel's fill.
  ScrollCue(UiContext& context, QWidget* port, QWidget* column, Shade fill);

  // More of the column lies below the seen part's foot / above its head.
  bool moreBelow() const;
  bool moreAbove() const;
  // The part of the port its parents let be seen, in the port's coordinates.
  QRect seen() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QWidget* port_;
  QWidget* column_;
  Shade fill_;
};
