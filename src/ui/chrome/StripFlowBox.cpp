/*
 * Adapts the flow arithmetic in flow_ to Qt's layout protocol. Entries stay in insertion order,
 * each with its flexible flag; measure() turns them into sizes, which the size queries hand to
 * sizeThatFits() and setGeometry() to place(). Rows are worked out inside the margins, and totals
 * are rounded up so that a fraction of a pixel is not cut off.
 */
#include "ui/chrome/StripFlowBox.hpp"

#include <QWidget>
#include <algorithm>
#include <cmath>

StripFlowBox::StripFlowBox(QWidget* parent, StripFlowLayout flow) : QLayout(parent), flow_(flow) {
  setContentsMargins(0, 0, 0, 0);
}

// Deletes the layout items only; a QWidgetItem does not own its widget.
StripFlowBox::~StripFlowBox() {
  for (auto& entry : items_) delete entry.item;
}

void StripFlowBox::addWidget(QWidget* widget, bool flexible) {
  addChildWidget(widget);
  items_.push_back(Entry{new QWidgetItem(widget), flexible});
  invalidate();
}

void StripFlowBox::addItem(QLayoutItem* item) { items_.push_back(Entry{item, false}); }

QLayoutItem* StripFlowBox::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[size_t(index)].item : nullptr;
}

// Ownership passes to the caller, since the destructor no longer sees the entry. Null past the end
// is what stops Qt's usual takeAt(0) loops.
QLayoutItem* StripFlowBox::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[size_t(index)].item;
  items_.erase(items_.begin() + index);
  return item;
}

// Gives one subview per entry, hidden ones included, so that indices match items_ in
// setGeometry().
std::vector<StripFlowLayout::Subview> StripFlowBox::measure() const {
  std::vector<StripFlowLayout::Subview> subviews;
  subviews.reserve(items_.size());
  for (const auto& entry : items_) {
    // A hidden widget takes no place (its item reports an empty size).
    const QSize ideal = entry.item->isEmpty() ? QSize(0, 0) : entry.item->sizeHint();
    subviews.push_back({StripFlowLayout::Size{double(ideal.width()), double(ideal.height())}, entry.flexible});
  }
  return subviews;
}

QSize StripFlowBox::sizeHint() const {
  const auto size = flow_.sizeThatFits(std::nullopt, measure());
  const QMargins m = contentsMargins();
  return QSize(int(std::ceil(size.width)) + m.left() + m.right(), int(std::ceil(size.height)) + m.top() + m.bottom());
}

QSize StripFlowBox::minimumSize() const {
  // Narrowest: one item a row, as wide as the widest base width.
  const auto subviews = measure();
  double widest = 0;
  // Rigid hints of 60 and 90 with no margins give a width of 90.
  for (const auto& s : subviews) widest = std::max(widest, s.flexible ? flow_.flexBasis : s.ideal.width);
  const QMargins m = contentsMargins();
  const int width = int(std::ceil(widest)) + m.left() + m.right();
  return QSize(width, heightForWidth(width));
}

int StripFlowBox::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  // With margins of 5 on both sides, a width of 8 gives 0 here, not -2.
  const double inner = std::max(0, width - m.left() - m.right());
  return int(std::ceil(flow_.sizeThatFits(inner, measure()).height)) + m.top() + m.bottom();
}

void StripFlowBox::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect inner = rect.marginsRemoved(contentsMargins());
  const auto frames = flow_.place(StripFlowLayout::Rect{double(inner.x()), double(inner.y()), double(inner.width()),
                                                        double(inner.height())},
                                  measure());
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& f = frames[i];
    items_[i].item->setGeometry(QRect(int(std::lround(f.x)), int(std::lround(f.y)), int(std::lround(f.width)),
                                      int(std::lround(f.height))));
  }
}
