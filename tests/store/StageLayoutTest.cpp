/*
 * Checks the stage geometry, where speakers and zones get positions by index and a position can be
 * looked up to get its index back. That round trip works only while places stay apart, so the
 * tests measure the smallest gaps and pin sample coordinates. The searches for a free place are
 * tried with empty, partly filled and full stages. The last two tests cover rules from
 * AppStoreRules that read a layout name and a set of roles.
 */
#include "store/rules/StageLayout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "store/rules/AppStoreRules.hpp"

namespace {

using StageLayout::Point;

// The larger of the two axis gaps, so points count as apart as soon as one axis separates them:
// (0.2, 0.34) and (0.5, 0.36) are 0.3 apart.
double chebyshev(Point a, Point b) { return std::max(std::abs(a.x - b.x), std::abs(a.y - b.y)); }

bool within(Point p, double x0, double x1, double y0, double y1) {
  return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
}

}  // namespace

TEST(StageLayout, SpeakerSlotsAreApartInsideTheStageAndFoundAgain) {
  // Starts above any gap the stage allows, so the first pair compared replaces it.
  double smallest = 10;
  for (int i = 0; i < 32; ++i) {
    Point p = StageLayout::position(i);
    EXPECT_TRUE(within(p, 0.04, 0.96, 0.06, 0.94)) << i;
    EXPECT_EQ(StageLayout::slotIndex(p), i);
    for (int j = 0; j < i; ++j) smallest = std::min(smallest, chebyshev(p, StageLayout::position(j)));
  }
  // The first check is the rule to keep; the second pins today's value, so a change to the
  // positions shows up even when the rule still holds.
  EXPECT_GE(smallest, 0.045);
  EXPECT_NEAR(smallest, 0.047, 0.001);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(StageLayout::position(i), StageLayout::slots[static_cast<std::size_t>(i)]);

  const std::pair<int, Point> known[] = {
      {8, {0.5, 0.9}}, {11, {0.06, 0.5}}, {14, {0.5, 0.1}}, {20, {0.4294, 0.7395}}};
  for (const auto& [i, p] : known) {
    EXPECT_NEAR(StageLayout::position(i).x, p.x, 1e-4) << i;
    EXPECT_NEAR(StageLayout::position(i).y, p.y, 1e-4) << i;
  }
  EXPECT_FALSE(StageLayout::slotIndex({0.0, 0.0}));
}

TEST(StageLayout, FirstFreeTakesTheFirstUnusedFreeSlotThenTheWidestAndSixtyFourWhenFull) {
  std::set<int> firstEight{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<Point> firstEightPlaces;
  for (int i = 0; i < 8; ++i) firstEightPlaces.push_back(StageLayout::position(i));
  EXPECT_EQ(StageLayout::firstFree(firstEight, firstEightPlaces), 8);
  for (const auto& p : firstEightPlaces) EXPECT_GE(chebyshev(StageLayout::position(8), p), 0.04);

  // Slot 0 is not in the used set, but a device stands on it, so either argument alone can rule a
  // slot out.
  EXPECT_EQ(StageLayout::firstFree({}, {StageLayout::position(0)}), 1);
  EXPECT_EQ(StageLayout::firstFree({0, 1, 2}, {}), 3);
  EXPECT_EQ(StageLayout::firstFree({0, 1}, {}), 2);

  std::set<int> all;
  for (int i = 0; i < 64; ++i) all.insert(i);
  // With every index used there is no fallback: the result is 64, one past the last slot, and
  // callers must test for it.
  EXPECT_EQ(StageLayout::firstFree(all, {}), 64);

  // Nothing free: the unused slot farthest from the crowd. A grid every 0.03 leaves no
  // clearance of 0.04 anywhere.
  std::vector<Point> crowd;
  // 34 steps of 0.03 reach 1.02 and so cover the whole stage. No slot is more than 0.015 from a
  // grid point along either axis, well under 0.04.
  for (int gx = 0; gx <= 34; ++gx) {
    for (int gy = 0; gy <= 34; ++gy) crowd.push_back({gx * 0.03, gy * 0.03});
  }
  int pick = StageLayout::firstFree({}, crowd);
  ASSERT_LT(pick, 64);
  double best = StageLayout::clearance(StageLayout::position(pick), crowd);
  for (int i = 0; i < 64; ++i) {
    double c = StageLayout::clearance(StageLayout::position(i), crowd);
    EXPECT_LT(c, 0.04);
    // Strictly less before the pick and less or equal after it: on a tie the lowest index wins.
    if (i < pick) {
      EXPECT_LT(c, best) << i;
    } else {
      EXPECT_LE(c, best) << i;
    }
  }
}

TEST(StageLayout, ZoneSlotsRingTheWallsClearOfTheSpeakerSlots) {
  const std::pair<int, Point> known[] = {{0, {0.3163, 0.9157}}, {2, {0.0565, 0.3278}}, {5, {0.9435, 0.3278}}};
  for (const auto& [i, p] : known) {
    EXPECT_NEAR(StageLayout::zonePosition(i).x, p.x, 1e-4) << i;
    EXPECT_NEAR(StageLayout::zonePosition(i).y, p.y, 1e-4) << i;
  }
  double ringGap = 10, slotGap = 10;
  for (int i = 0; i < 8; ++i) {
    Point z = StageLayout::zonePosition(i);
    EXPECT_TRUE(within(z, 0.04, 0.96, 0.06, 0.94)) << i;
    EXPECT_EQ(StageLayout::zoneIndex(z), i);
    EXPECT_FALSE(StageLayout::slotIndex(z)) << i;
    for (int j = 0; j < i; ++j) ringGap = std::min(ringGap, chebyshev(z, StageLayout::zonePosition(j)));
    for (int s = 0; s < 32; ++s) slotGap = std::min(slotGap, chebyshev(z, StageLayout::position(s)));
  }
  EXPECT_GE(ringGap, 0.045);
  EXPECT_GE(slotGap, 0.06);
  EXPECT_NEAR(slotGap, 0.062, 0.001);
  // Zone indexes wrap around after eight, so any count of zones still gets a place on the ring.
  EXPECT_EQ(StageLayout::zonePosition(8), StageLayout::zonePosition(0));

  EXPECT_EQ(StageLayout::firstFreeZone({}), 0);
  EXPECT_EQ(StageLayout::firstFreeZone({StageLayout::zonePosition(0)}), 1);
  std::vector<Point> allZones;
  for (int i = 0; i < 8; ++i) allZones.push_back(StageLayout::zonePosition(i));
  // Unlike firstFree, a full ring still yields a usable index, so zones may share a place.
  EXPECT_LT(StageLayout::firstFreeZone(allZones), 8);
}

TEST(StageLayout, HasHeightsNeedsAThirdPieceAboveZero) {
  // "7..1.4" passes whether or not its empty piece is counted, since the third piece is then 1 or
  // 4.
  for (const char* name : {"7.1.4", "5.1.2", "9.1.6", "7.1.6", "7..1.4"}) EXPECT_TRUE(AppStoreRules::hasHeights(name)) << name;
  // The third piece must be a whole number above zero: "4x" is not a number, and 0 and -2 are too
  // small.
  for (const char* name : {"5.1", "7.1", "2.0", "7.1.0", "9.1", "7.1.x", "", "7.1.4x", "7.1.-2"}) {
    EXPECT_FALSE(AppStoreRules::hasHeights(name)) << name;
  }
}

TEST(StageLayout, RoleSlotFollowsTheFirstMatchingRows) {
  struct Case {
    RoleSet roles;
    double x, y;
  };
  // Row order decides mixed sets. L with RR lands at the rear centre, not at the left slot, and C
  // with L keeps the left side but a little further back than L alone.
  const Case cases[] = {
      {{Role::SUB}, 0.5, 0.56},        {{Role::L}, 0.2, 0.34},          {{Role::R}, 0.8, 0.34},
      {{Role::RL, Role::RR}, 0.5, 0.86}, {{Role::RL}, 0.2, 0.86},       {{Role::RR}, 0.8, 0.86},
      {{Role::L, Role::R}, 0.5, 0.34}, {{Role::L, Role::RR}, 0.5, 0.86}, {{Role::R, Role::RL}, 0.5, 0.86},
      {{Role::C, Role::L}, 0.2, 0.42}, {{Role::C}, 0.5, 0.52},          {{Role::TL}, 0.5, 0.56},
  };
  for (const auto& c : cases) {
    auto slot = AppStoreRules::roleSlot(c.roles);
    ASSERT_TRUE(slot) << c.roles.codes("+");
    EXPECT_EQ(slot->x, c.x) << c.roles.codes("+");
    EXPECT_EQ(slot->y, c.y) << c.roles.codes("+");
  }
  EXPECT_FALSE(AppStoreRules::roleSlot({}));
}
