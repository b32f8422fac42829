/*
 * Wraps items into rows, then turns those rows into either a total size or one frame per item.
 * makeRows does the wrapping for both sizeThatFits and place, so measured height and placed frames
 * agree as long as both work with the same width. No state is kept between calls, so changing the
 * spacing or flexBasis takes effect on the next one.
 */
#include "uilogic/StripFlowLayout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

std::vector<StripFlowLayout::Row> StripFlowLayout::makeRows(double maxWidth, const std::vector<Subview>& subviews) const {
  std::vector<Row> rows;
  Row current;
  double width = 0;
  double height = 0;
  for (int index = 0; index < int(subviews.size()); ++index) {
    const Subview& subview = subviews[size_t(index)];
    const double base = subview.flexible ? flexBasis : subview.ideal.width;
    double candidate = base;
    if (!current.items.empty()) {
      candidate = width + hSpacing + base;
      // Tested only when the row already holds an item, so one wider than maxWidth still gets a
      // row of its own. Two flexible items need 150 + 18 + 150 = 318: a maximum of 318 keeps them
      // together, 317 splits them.
      if (candidate > maxWidth) {
        current.baseWidth = width;
        current.height = height;
        rows.push_back(std::move(current));
        current = Row{};
        height = 0;
        candidate = base;
      }
    }
    current.items.push_back(Item{index, Size{base, subview.ideal.height}, subview.flexible});
    height = std::max(height, subview.ideal.height);
    width = candidate;
  }
  if (!current.items.empty()) {
    current.baseWidth = width;
    current.height = height;
    rows.push_back(std::move(current));
  }
  return rows;
}

StripFlowLayout::Size StripFlowLayout::sizeThatFits(std::optional<double> proposedWidth,
                                                     const std::vector<Subview>& subviews) const {
  const bool given = proposedWidth && std::isfinite(*proposedWidth);
  const double maxWidth = given ? *proposedWidth : std::numeric_limits<double>::max();
  const std::vector<Row> rows = makeRows(maxWidth, subviews);
  Size size;
  for (const Row& row : rows) {
    size.height += row.height;
    size.width = std::max(size.width, row.baseWidth);
  }
  // The guard matters because size() is unsigned: with no rows, subtracting 1 would wrap to a huge
  // count.
  if (!rows.empty()) size.height += vSpacing * double(rows.size() - 1);
  if (given) size.width = *proposedWidth;
  return size;
}

std::vector<StripFlowLayout::Rect> StripFlowLayout::place(const Rect& bounds, const std::vector<Subview>& subviews) const {
  std::vector<Rect> frames(subviews.size());
  double y = bounds.y;
  for (const Row& row : makeRows(bounds.width, subviews)) {
    const auto flexible = std::count_if(row.items.begin(), row.items.end(), [](const Item& i) { return i.flexible; });
    // Clamped at zero so an overfull row never shrinks its flexible items. Two of them in bounds
    // 400 wide leave 400 - 318 = 82 spare, so each becomes 191 wide.
    const double extra = flexible > 0 ? std::max(bounds.width - row.baseWidth, 0.0) / double(flexible) : 0.0;
    double x = bounds.x;
    for (const Item& item : row.items) {
      const double w = item.base.width + (item.flexible ? extra : 0.0);
      frames[size_t(item.index)] = Rect{x, y + (row.height - item.base.height) * 0.5, w, item.base.height};
      x += w + hSpacing;
    }
    y += row.height + vSpacing;
  }
  return frames;
}
