/*
 * Builds the kit's scroll area and answers two layout questions: how far to scroll, and where a
 * nested widget sits.
 */
#include "ui/kit/KitScroll.hpp"

#include <QLayout>
#include <algorithm>
#include <vector>

QScrollArea* transparentScroller(QWidget* content, Qt::ScrollBarPolicy vertical) {
  auto* scroller = new QScrollArea;
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setWidgetResizable(true);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setVerticalScrollBarPolicy(vertical);
  scroller->viewport()->setAutoFillBackground(false);
  scroller->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  // The scroll area takes ownership of the content; the scroller itself has no parent yet.
  scroller->setWidget(content);
  return scroller;
}

int revealOffset(int offset, int top, int bottom, int port, int contentHeight, int margin) {
  const int lowest = std::max(0, contentHeight - port);
  int next = offset;
  if (bottom + margin > next + port) next = bottom + margin - port;
  // Tested last, so the top wins when both ends cannot fit. With offset 0, port 200, margin 10 and
  // span 180 ... 220, the offset becomes 30.
  if (top - margin < next) next = top - margin;
  return std::clamp(next, 0, lowest);
}

QRect placeWithin(QWidget* top, QWidget* target) {
  std::vector<QWidget*> chain;
  // Collected upwards but laid out from the top down, since a parent's layout sets the size its
  // child's layout then fills.
  for (QWidget* w = target; w && w != top; w = w->parentWidget()) chain.push_back(w);
  chain.push_back(top);
  // A hidden widget gets no resize event, so each layout is also set to its widget's rectangle.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (QLayout* layout = (*it)->layout()) {
      layout->activate();
      layout->setGeometry((*it)->contentsRect());
    }
  }
  return QRect(target->mapTo(top, QPoint(0, 0)), target->size());
}
