#pragma once
// The kit's vertical scroller: a frameless scroll area that shows its window's background through
// it, resizes its content to its width and never scrolls sideways. GUI thread.
#include <QRect>
#include <QScrollArea>

QScrollArea* transparentScroller(QWidget* content, Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded);

// The least change of a column's scroll offset that brings the span top ... bottom (in the
// column's coordinates) into a port `port` high, keeping `margin` clear at either end; a span
// taller than the port shows its top. The result stays inside 0 ... contentHeight - port.
int revealOffset(int offset, int top, int bottom, int port, int contentHeight, int margin);

// Runs the pending layouts from `top` down to `target` (one of its descendants), so the target's
// place inside `top` is current even while the window is hidden or not yet shown; returns that
// place in `top`'s coordinates.
QRect placeWithin(QWidget* top, QWidget* target);
