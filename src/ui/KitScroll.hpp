#pragma once
// The kit's vertical scroller: a frameless scroll area that shows its window's background through
// it, resizes its content to its width and never scrolls sideways. GUI thread.
#include <QScrollArea>

QScrollArea* transparentScroller(QWidget* content, Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded);
