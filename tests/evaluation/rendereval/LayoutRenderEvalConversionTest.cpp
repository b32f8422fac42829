// Section S (the stage-to-angle rule) and section T (carried layout state at transitions).
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"
#include "model/StageAzimuth.hpp"

namespace {

using namespace LayoutRenderEval;

TEST(LayoutRenderEvalConversion, Section) {
  const Conv c = storeConversion();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.headline,
            "abeam ∓90° (3 offsets × 2 widths), 0° ahead, − = left and the room width cancelling on a 25 × 11 grid, the "
            "default L slot (0.20, 0.34) from YOU (0.50, 0.68) -41.42° and its mirror +41.42°, nil with the switch off / "
            "not dragged / a zone: yes");
  ASSERT_EQ(c.lines.size(), 8u);
  EXPECT_EQ(c.lines[0],
            "default slot L at (0.20, 0.34): -41.42° from the default YOU (0.50, 0.68), -38.29° from autoPlace's reserved "
            "listener point (0.50, 0.72)");
  // Each row holds the slot name, its angle from the default YOU and its angle from autoPlace's
  // point. For L the sideways distance is 0.30 in both cases: atan(0.30 / 0.34) = 41.42° with the
  // listener at y 0.68, and atan(0.30 / 0.38) = 38.29° at y 0.72. Slots on the left are negative.
  const char* angles[][3] = {{"L", "-41.42", "-38.29"}, {"R", "+41.42", "+38.29"},   {"C", "+0.00", "+0.00"},
                             {"L+R", "+0.00", "+0.00"}, {"L+C+R", "+0.00", "+0.00"}, {"RL", "-120.96", "-115.02"},
                             {"RR", "+120.96", "+115.02"}, {"SUB", "+0.00", "+0.00"}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(c.lines[i].starts_with(std::string("default slot ") + angles[i][0] + " at (")) << c.lines[i];
    EXPECT_NE(c.lines[i].find(std::string(": ") + angles[i][1] + "° from the default YOU"), std::string::npos) << c.lines[i];
    EXPECT_NE(c.lines[i].find(std::string(", ") + angles[i][2] + "° from autoPlace's"), std::string::npos) << c.lines[i];
  }
  // The last argument is the room width, which must cancel out of the angle; the tight tolerance
  // also catches errors that the two printed decimals would hide.
  EXPECT_NEAR(StageAzimuth::degrees(0.2, 0.34, 0.5, 0.68, 5), -41.42366562500265, 1e-12);
}

TEST(LayoutRenderEvalConversion, GridAndListenerPoint) {
  const std::vector<double> xs = gridX(), ys = gridY();
  EXPECT_EQ(xs.size(), 24u);
  EXPECT_EQ(ys.size(), 11u);
  EXPECT_EQ(xs.back(), 0.98);
  // A point level with the listener in x reads 0° or 180° and has no left or right, so the sign
  // check needs a grid that stays off 0.5.
  for (double x : xs) EXPECT_GT(std::fabs(x - 0.5), 1e-9);
  // A device exactly on the listener has no direction and must read 0. In the next case y grows
  // towards the back of the room, so 0.9 against 0.68 is directly behind.
  EXPECT_EQ(StageAzimuth::degrees(0.5, 0.68, 0.5, 0.68, 5), 0.0);
  EXPECT_EQ(StageAzimuth::degrees(0.5, 0.9, 0.5, 0.68, 5), 180.0);
}

TEST(LayoutRenderEvalConversion, FailingRuleReportsInOrder) {
  // Right is negative and the width leaks into the angle: every check fails.
  const Conv c = storeConversion([](double x, double y, double lx, double ly, double w) {
    // The negation breaks the ±90° checks and the grid's sign. Negating 0 changes nothing, so the
    // 0° ahead checks fail through the width term alone. In the expected list each offset gives
    // +90 and −90 twice, once per width, then the ahead check; the whole grid adds a single entry
    // at the end.
    return -StageAzimuth::degrees(x, y, lx, ly, 1) + w * 1e-3;
  });
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(c.headline.ends_with(
      ": NO (+90 at d 0.05, −90 at d 0.05, +90 at d 0.05, −90 at d 0.05, 0° ahead at 0.05, +90 at d 0.2, −90 at d 0.2, "
      "+90 at d 0.2, −90 at d 0.2, 0° ahead at 0.2, +90 at d 0.45, −90 at d 0.45, +90 at d 0.45, −90 at d 0.45, 0° "
      "ahead at 0.45, sign or width)"))
      << c.headline;
  // Only the grid fails: one error.
  const Conv g = storeConversion([](double x, double y, double lx, double ly, double w) {
    const double a = StageAzimuth::degrees(x, y, lx, ly, w);
    // The flip is confined to 0.1 < y < 0.3, so the default L slot at y 0.34 keeps its angle while
    // grid points inside the band get the wrong sign.
    return y < 0.3 && y > 0.1 ? -a : a;
  });
  EXPECT_TRUE(g.headline.ends_with(": NO (sign or width)")) << g.headline;
}

TEST(LayoutRenderEvalConversion, Prefix) {
  LayoutInput in;
  in.chans = {{1, 2, 3}, {4}};
  const LayoutInput two = prefix(in, 2);
  EXPECT_EQ(two.chans, (std::vector<std::vector<float>>{{1, 2}, {4}}));
  // A length of 0 empties the channels but keeps their number, and a channel shorter than the
  // requested length, like {4} above, is kept whole.
  const LayoutInput none = prefix(in, 0);
  EXPECT_EQ(none.chans, (std::vector<std::vector<float>>{{}, {}}));
  EXPECT_TRUE(prefix(LayoutInput{}, 5).chans.empty());
}

TEST(LayoutRenderEvalCarried, Scenarios) {
  const std::vector<Carried> all = carriedFloors();
  ASSERT_EQ(all.size(), 7u);
  const char* ids[] = {"A", "B", "C", "D", "E", "F", "G"};
  for (size_t i = 0; i < all.size(); ++i) {
    const Carried& c = all[i];
    EXPECT_EQ(c.id, ids[i]);
    EXPECT_TRUE(c.passes()) << carriedLine(c);
    // Stays empty when the test and the reference never differ; otherwise it holds the first
    // differing sample.
    EXPECT_FALSE(c.first) << carriedLine(c);
    EXPECT_EQ(c.max, 0) << c.id;
    EXPECT_TRUE(c.engagedBefore) << c.id;
    // A bit-for-bit match proves something only if there was engaged state to carry over, so the
    // lane named by the scenario must be among the dirty ones.
    EXPECT_NE(std::find(c.dirty.begin(), c.dirty.end(), c.mustBeDirty), c.dirty.end()) << carriedLine(c);
    // Only E and F report on re-engaging. In the others the value is absent, and the next check
    // counts that as true.
    EXPECT_EQ(c.reengaged.has_value(), c.id == "E" || c.id == "F") << c.id;
    EXPECT_TRUE(c.reengaged.value_or(true)) << c.id;
  }
  EXPECT_TRUE(carriedLine(all[0]).starts_with(
      "A engaged → switch off, live (same front end, no gap): test vs hand-cleared reference bit for bit from the first "
      "sample (max |Δ| 0.00e+00); carried engaged state at the transition (sample 120320) on "));
  EXPECT_TRUE(carriedLine(all[4]).ends_with("; back on the engaged path by the end: yes"));
}

TEST(LayoutRenderEvalCarried, LineAndRule) {
  Carried c;
  c.id = "X";
  c.name = "n";
  c.at = 5;
  c.mustBeDirty = "C";
  c.engagedBefore = true;
  EXPECT_EQ(carriedLine(c),
            "X n: test vs hand-cleared reference bit for bit from the first sample (max |Δ| 0.00e+00); carried engaged "
            "state at the transition (sample 5) on none; kernel on the engaged path before it: yes");
  EXPECT_FALSE(c.passes());  // nothing was dirty
  c.dirty = {"C", "L"};
  EXPECT_TRUE(c.passes());
  // A value in first changes the wording from "bit for bit" to "DIFFER from delivered sample 12",
  // and a value in reengaged adds the closing clause that the earlier line did not have.
  c.first = 12;
  c.max = 0.5;
  c.reengaged = false;
  EXPECT_EQ(carriedLine(c),
            "X n: test vs hand-cleared reference DIFFER from delivered sample 12 (max |Δ| 5.00e-01); carried engaged state "
            "at the transition (sample 5) on C,L; kernel on the engaged path before it: yes; back on the engaged path by "
            "the end: NO");
  EXPECT_FALSE(c.passes());

  // An empty history counts as engaged.
  EXPECT_TRUE(lastCallsEngaged({}));
  EXPECT_TRUE(lastCallsEngaged({3, 7, 3}));
  // With 60 entries the last 50 are indices 10 to 59, so the 0 at index 5 is ignored while the 1
  // at index 20 fails the check.
  std::vector<uint8_t> blocks(60, 3);
  blocks[5] = 0;  // older than the last 50
  EXPECT_TRUE(lastCallsEngaged(blocks));
  blocks[20] = 1;
  EXPECT_FALSE(lastCallsEngaged(blocks));
}

}  // namespace
