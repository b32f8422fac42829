/*
 * Builds the scroller in one call; the scroll area takes ownership of the content, while the
 * returned scroller has no parent until the caller places it.
 */
#include "ui/KitScroll.hpp"

QScrollArea* transparentScroller(QWidget* content, Qt::ScrollBarPolicy vertical) {
  auto* scroller = new QScrollArea;
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setWidgetResizable(true);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setVerticalScrollBarPolicy(vertical);
  scroller->viewport()->setAutoFillBackground(false);
  scroller->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroller->setWidget(content);
  return scroller;
}
