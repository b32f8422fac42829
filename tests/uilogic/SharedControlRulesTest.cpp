/*
 * Covers the arithmetic behind sliders and the sizes of chips, with plain numbers and no widgets.
 */
#include <gtest/gtest.h>

#include "uilogic/SharedControlRules.hpp"

TEST(SharedControlRules, SliderValueFillAndSteps) {
  struct Case {
    double x, width, value;
  } cases[] = {{56, 140, 0.4}, {-30, 140, 0}, {500, 140, 1}, {140, 140, 1}, {0, 140, 0}, {10, 0, 0}};
  // The value is x over width, held within 0 and 1: 56 / 140 is 0.4. A zero width gives 0 instead
  // of dividing.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(SliderRules::valueAt(c.x, c.width), c.value) << c.x;

  EXPECT_EQ(SliderRules::fillWidth(140, 0, false), 7);  // a dot at the leading edge
  EXPECT_EQ(SliderRules::fillWidth(140, 0, true), 12);
  EXPECT_EQ(SliderRules::fillWidth(100, 1.3, false), 130);  // drawn unclipped
  EXPECT_EQ(SliderRules::fillWidth(100, 0.5, false), 50);

  // A step is 0.05 and stops at the ends: 0.98 would reach 1.03 and becomes 1.
  EXPECT_DOUBLE_EQ(SliderRules::increment(0.4), 0.45);
  EXPECT_EQ(SliderRules::increment(0.98), 1);
  EXPECT_EQ(SliderRules::decrement(0.03), 0);
  EXPECT_DOUBLE_EQ(SliderRules::decrement(0.4), 0.35);
}

TEST(SharedControlRules, SliderAccessibleValueAndChipFaces) {
  EXPECT_EQ(SliderRules::accessibleValue(0.4, std::nullopt), "40 percent");
  EXPECT_EQ(SliderRules::accessibleValue(0.125, std::nullopt), "13 percent");  // half away from zero
  // A supplied text replaces the computed percentage, even when the two differ.
  EXPECT_EQ(SliderRules::accessibleValue(0.4, "35%"), "35%");
  EXPECT_EQ(ChipRules::face(true).height, 24);
  EXPECT_EQ(ChipRules::face(true).padding, 10);
  EXPECT_EQ(ChipRules::face(true).fontSize, 11.5);
  EXPECT_EQ(ChipRules::face(false).height, 28);
  EXPECT_EQ(ChipRules::face(false).padding, 12);
  EXPECT_EQ(ChipRules::face(false).fontSize, 12);
}
