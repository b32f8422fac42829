#pragma once
// StripFlowLayout: the array strip's flow of items without a toolkit. Items go left to right in
// rows; a row closes only when the next item would make it strictly wider than the maximum;
// flexible items count as flexBasis and share a row's spare width equally; every item is
// centred vertically in its row and proposed exactly its base height. Nothing is cached: the
// rows are built anew for every size and placement request. Any thread.
#include <optional>
#include <vector>

struct StripFlowLayout {
  double hSpacing = 18;
  double vSpacing = 8;
  double flexBasis = 150;

  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  // What a subview brings: its ideal size (for no proposal) and whether it is flexible.
  struct Subview {
    Size ideal;
    bool flexible = false;
  };
  struct Item {
    int index = 0;
    Size base;  // flexBasis or the ideal width; the ideal height
    bool flexible = false;
  };
  struct Row {
    std::vector<Item> items;
    double baseWidth = 0;
    double height = 0;
  };

  std::vector<Row> makeRows(double maxWidth, const std::vector<Subview>& subviews) const;
  // The size wanted for a proposed width (none or infinite: everything on one row).
  Size sizeThatFits(std::optional<double> proposedWidth, const std::vector<Subview>& subviews) const;
  // Each subview's frame inside the bounds, in subview order.
  std::vector<Rect> place(const Rect& bounds, const std::vector<Subview>& subviews) const;
};
