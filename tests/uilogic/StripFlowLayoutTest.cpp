/*
 * Checks how a row-wrapping layout breaks items into rows, reports its size and hands out frames.
 * The same gaps run through the expected numbers: 18 between neighbours on a row and 8 between
 * rows. The size test measures plain items, while the placement table adds flexible ones, which
 * enter the row break as 150 wide and then take up what is left of the width.
 */
#include <gtest/gtest.h>

#include <limits>

#include "uilogic/StripFlowLayout.hpp"

using FlowItem = StripFlowLayout::Subview;
using FlowRect = StripFlowLayout::Rect;
using FlowSize = StripFlowLayout::Size;

namespace {
FlowItem item(double w, double h, bool flexible = false) { return FlowItem{FlowSize{w, h}, flexible}; }
}  // namespace

TEST(StripFlowLayout, Size) {
  const StripFlowLayout layout;
  EXPECT_EQ(layout.sizeThatFits(300, {}), (FlowSize{300, 0}));
  EXPECT_EQ(layout.sizeThatFits(std::nullopt, {}), (FlowSize{0, 0}));
  // One row needs 100 + 18 + 100 + 18 + 100 = 336, and its height is that of the tallest item, 30.
  const std::vector<FlowItem> three{item(100, 20), item(100, 30), item(100, 10)};
  // No proposal (or an infinite one): one row as wide as its items.
  EXPECT_EQ(layout.sizeThatFits(std::nullopt, three), (FlowSize{336, 30}));
  EXPECT_EQ(layout.sizeThatFits(std::numeric_limits<double>::infinity(), three), (FlowSize{336, 30}));
  // Exact fit stays on the row: 100 + 18 + 100 = 218.
  EXPECT_EQ(layout.makeRows(218, three).size(), 2u);
  EXPECT_EQ(layout.makeRows(218, three)[0].items.size(), 2u);
  // Just below 218 the second item no longer fits beside the first, so the three items take three
  // rows.
  EXPECT_EQ(layout.makeRows(217.9, three).size(), 3u);
  EXPECT_EQ(layout.sizeThatFits(218, three), (FlowSize{218, 30 + 8 + 10}));
}

TEST(StripFlowLayout, RowsAndPlacement) {
  const StripFlowLayout layout;
  struct Case {
    const char* name;
    double width;
    std::vector<FlowItem> subviews;
    std::vector<FlowRect> frames;
  } cases[] = {
      {"oversized item on its own row, share 0", 100, {item(50, 10), item(120, 10, true)},
       {FlowRect{0, 0, 50, 10}, FlowRect{0, 18, 150, 10}}},
      {"a flexible item counts 150 and takes the spare width", 400, {item(100, 20), item(900, 20, true)},
       {FlowRect{0, 0, 100, 20}, FlowRect{118, 0, 150 + (400 - 268), 20}}},
      {"two flexible items share equally", 500, {item(10, 20, true), item(10, 20, true)},
       {FlowRect{0, 0, 150 + 91, 20}, FlowRect{150 + 91 + 18, 0, 150 + 91, 20}}},
      {"rows without one stay left-aligned", 500, {item(100, 20), item(100, 20)},
       {FlowRect{0, 0, 100, 20}, FlowRect{118, 0, 100, 20}}},
      {"low items are centred", 500, {item(100, 40), item(100, 10)}, {FlowRect{0, 0, 100, 40}, FlowRect{118, 15, 100, 10}}},
  };
  // Frames come back in item order. In the case with two flexible items, 150 + 18 + 150 = 318
  // leaves 182 of 500, so each gains 91.
  for (const auto& c : cases) {
    const auto frames = layout.place(FlowRect{0, 0, c.width, 200}, c.subviews);
    ASSERT_EQ(frames.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_DOUBLE_EQ(frames[i].x, c.frames[i].x) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(frames[i].y, c.frames[i].y) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(frames[i].width, c.frames[i].width) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(frames[i].height, c.frames[i].height) << c.name << " " << i;
    }
  }
  // Bounds away from the origin offset every frame.
  const auto moved = layout.place(FlowRect{5, 7, 500, 100}, {item(100, 40), item(100, 10)});
  // The origin is added to the centred position: x = 5 + 100 + 18 and y = 7 + (40 - 10) / 2.
  EXPECT_EQ(moved[1], (FlowRect{123, 22, 100, 10}));
  EXPECT_TRUE(layout.place(FlowRect{0, 0, 100, 100}, {}).empty());
}
