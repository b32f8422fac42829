#pragma once
// See-through boxes the inspector's columns are built from: a box that paints nothing, a column
// inside it, and a child with padding above (and below) it. GUI thread.
#include <QVBoxLayout>
#include <QWidget>

inline QWidget* transparentBox() {
  auto* box = new QWidget;
  box->setAttribute(Qt::WA_TranslucentBackground);
  return box;
}

// A column with no side margins, the given top and bottom padding and spacing between rows.
inline QVBoxLayout* columnOf(QWidget* box, int top = 0, int bottom = 0, int spacing = 0) {
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, top, 0, bottom);
  v->setSpacing(spacing);
  return v;
}

// A child with padding above (and below) it; hiding the wrapper hides the padding too.
inline QWidget* padded(QWidget* child, int top, int bottom = 0) {
  QWidget* box = transparentBox();
  columnOf(box, top, bottom)->addWidget(child);
  return box;
}
