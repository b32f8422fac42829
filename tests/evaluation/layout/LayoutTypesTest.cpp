/*
 * Pins the layout value types: an input's frame count, the raw string of the seven legs in both
 * directions, and the state of default-built render options and events. The cases share no state
 * and may run in any order.
 */
#include <gtest/gtest.h>

#include "evaluation/layout/LayoutTypes.hpp"

TEST(LayoutTypes, InputFramesIsTheShortestChannel) {
  EXPECT_EQ(LayoutInput{}.frames(), 0);
  EXPECT_EQ((LayoutInput{{std::vector<float>(5), std::vector<float>(3)}}).frames(), 3);
  EXPECT_EQ((LayoutInput{{std::vector<float>{}}}).frames(), 0);
}

TEST(LayoutTypes, LegRawValues) {
  const char* raws[] = {"all", "bed", "side", "centre", "phantom", "bass", "velvet"};
  ASSERT_EQ(allLayoutLegs.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(toRaw(allLayoutLegs[i]), raws[i]);
    EXPECT_EQ(fromRaw<LayoutLeg>(raws[i]), allLayoutLegs[i]);
  }
  // Matching is exact: letter case, the spelling "center" and a trailing space each make the
  // lookup come back empty.
  for (const char* bad : {"Centre", "center", "", "all ", "ALL"}) EXPECT_FALSE(fromRaw<LayoutLeg>(bad)) << bad;
}

TEST(LayoutTypes, RenderOptionDefaults) {
  const LayoutRenderOpts o;
  EXPECT_FALSE(o.on || o.force || o.timing || o.forceBus || o.captureBus || o.mallocCount || o.traceRamp);
  EXPECT_EQ(o.ceiling, 1.0f);
  EXPECT_EQ(o.step5, uint8_t(0));
  EXPECT_FALSE(o.floorDB);
  EXPECT_FALSE(o.rampFreeze);
  EXPECT_EQ(o.mallocFrom, 0);
  EXPECT_TRUE(o.moves.empty() && o.events.empty());
  const LayoutEvent e;
  EXPECT_FALSE(e.devs || e.on || e.failed || e.restart || e.clear || e.kernelRead);
}
