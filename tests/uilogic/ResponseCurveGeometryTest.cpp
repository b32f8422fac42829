/*
 * Pins down how a measured response, an optional correction and a sparkline's samples become
 * polylines in a small box. RC::compute takes a reference level from the midband, places each
 * level relative to it with x() and y(), and splits the line into runs wherever a point is not
 * finite. The corrected curve goes through the same steps and shares the measured curve's
 * reference. SparklineGeometry has no reference: it maps samples between a given low and high and
 * spreads them evenly over the width.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "uilogic/ResponseCurveGeometry.hpp"

namespace RC = ResponseCurveGeometry;

namespace {

// With H = 60 the 24 dB window gives 2.5 units per dB, and 0 dB lies at 30.
constexpr double W = 320, H = 60;

// Drops the x values, so that a test can compare the heights of a run on their own.
std::vector<double> ys(const Polyline& run) {
  std::vector<double> out;
  for (const auto& p : run) out.push_back(p.y);
  return out;
}

}  // namespace

// Frequencies and levels are paired by index, so lists of different lengths are refused outright
// instead of being cut to the shorter one.
TEST(ResponseCurveGeometry, DrawsNothingWithoutThreeMatchingPoints) {
  struct Case {
    std::string name;
    std::vector<double> freq, measured;
    bool drawn;
  } cases[] = {
      {"none", {}, {}, false},
      {"two points", {100, 200}, {0, 0}, false},
      {"measured one shorter", {100, 200, 300}, {0, 0}, false},
      {"measured one longer", {100, 200, 300}, {0, 0, 0, 0}, false},
      {"three points", {100, 200, 300}, {0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    auto plot = RC::compute(c.freq, c.measured, {}, W, H);
    EXPECT_EQ(plot.drawn, c.drawn) << c.name;
    if (!c.drawn) {
      EXPECT_TRUE(plot.measured.empty() && plot.corrected.empty()) << c.name;
    }
  }
}

// The median is the element at count / 2 of the sorted midband, which runs from 400 to 2000 Hz
// inclusive. For 1, 3, 5, 7 that is index 2, so 5; the 40 at 5000 Hz is outside the band. With no
// usable point the reference is 0, and levels are then drawn as they are.
TEST(ResponseCurveGeometry, ReferenceIsTheUpperMedianOfTheFiniteMidband) {
  struct Case {
    std::string name;
    std::vector<double> freq, measured;
    double reference;
  } cases[] = {
      {"no midband point", {100, 200, 3000}, {4, 6, 8}, 0},
      {"1 3 5 7: upper middle", {400, 800, 1200, 2000, 5000}, {7, 1, 5, 3, 40}, 5},
      {"odd count", {500, 600, 700}, {9, -2, 4}, 4},
      {"band ends included", {399, 400, 2000, 2001}, {100, 2, 3, 100}, 3},
      {"NaN left out", {500, 600, 700, 800}, {NAN, 1, 3, 5}, 3},
      {"all NaN", {500, 600, 700}, {NAN, NAN, NAN}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RC::referenceLevel(c.freq, c.measured), c.reference) << c.name;
}

TEST(ResponseCurveGeometry, MappingsClampLevelsAndTheLeftEdgeOnly) {
  EXPECT_EQ(RC::x(20, W), 0);
  EXPECT_EQ(RC::x(50, W), 0);
  EXPECT_NEAR(RC::x(16000, W), W, 1e-9);
  // Frequencies above 16 kHz run past the right edge, so whoever draws the line has to expect an x
  // greater than W.
  EXPECT_GT(RC::x(20000, W), W);
  EXPECT_EQ(RC::y(15, H), 0);    // above the window: top edge
  EXPECT_EQ(RC::y(-20, H), H);   // below: bottom edge
  EXPECT_EQ(RC::y(0, H), H / 2);
  EXPECT_EQ(RC::y(6, H), H / 4);

  // Levels relative to the reference: midband 1, 3, 5, 7 → 5 dB; a 5 dB point lies on H/2,
  // +20 over the reference on the top edge, −15 under it on the bottom.
  auto plot = RC::compute({400, 800, 1200, 2000, 100, 8000}, {1, 3, 5, 7, 25, -10}, {}, W, H);
  ASSERT_EQ(plot.measured.size(), 1u);
  EXPECT_EQ(plot.reference, 5);
  // The heights come to 40, 35, 30, 25, 0 and 60. Points stay in input order, so the 100 Hz entry
  // comes fifth and is not sorted to the front.
  EXPECT_EQ(ys(plot.measured[0]), (std::vector<double>{H * (0.5 + 4.0 / 24), H * (0.5 + 2.0 / 24), H / 2,
                                                       H * (0.5 - 2.0 / 24), 0, H}));
}

TEST(ResponseCurveGeometry, CorrectedCurveAddsTheCorrectionWhereItExists) {
  const std::vector<double> freq{100, 500, 1000, 1500, 4000};
  const std::vector<double> measured{2, 0, 0, 0, -2};
  // Empty correction: the corrected curve is the measured one.
  auto none = RC::compute(freq, measured, {}, W, H);
  EXPECT_EQ(none.corrected, none.measured);
  // Short correction: measured past its end; extra entries are ignored.
  auto shortOne = RC::compute(freq, measured, {-2, 3}, W, H);
  ASSERT_EQ(shortOne.corrected.size(), 1u);
  // 2 - 2 = 0 lands on the middle line and 0 + 3 on 22.5; the last three points have no correction
  // and keep their measured levels.
  EXPECT_EQ(ys(shortOne.corrected[0]),
            (std::vector<double>{H / 2, RC::y(3, H), H / 2, H / 2, RC::y(-2, H)}));
  auto longOne = RC::compute(freq, measured, {0, 0, 0, 0, 0, 9, 9}, W, H);
  EXPECT_EQ(longOne.corrected, longOne.measured);
  // +3 dB across the midband: the reference stays (from measured alone), the curve sits 3 dB up.
  auto lifted = RC::compute(freq, measured, {0, 3, 3, 3, 0}, W, H);
  EXPECT_EQ(lifted.reference, 0);
  // If the reference were taken from the corrected levels it would be 3, and the lift would vanish
  // from the drawing.
  for (size_t i = 1; i <= 3; ++i) EXPECT_DOUBLE_EQ(lifted.corrected[0][i].y, RC::y(3, H));
}

TEST(ResponseCurveGeometry, NonFinitePointsBreakTheLine) {
  auto plot = RC::compute({100, 200, 300, 400, 500}, {0, 1, NAN, 2, 3}, {}, W, H);
  // The NaN belongs to neither run, so the line has a gap there and is not bridged.
  ASSERT_EQ(plot.measured.size(), 2u);
  EXPECT_EQ(plot.measured[0].size(), 2u);
  EXPECT_EQ(plot.measured[1].size(), 2u);
  auto badFreq = RC::compute({100, NAN, 300, 400, 500}, {0, 1, 2, 3, 4}, {}, W, H);
  ASSERT_EQ(badFreq.measured.size(), 1u);  // a lone first point makes no segment
  EXPECT_EQ(badFreq.measured[0].size(), 3u);
  auto badCorrection = RC::compute({100, 200, 300}, {0, 1, 2}, {0, INFINITY, 0}, W, H);
  EXPECT_EQ(badCorrection.measured.size(), 1u);
  // The infinite correction leaves one point on each side, and a run needs two, so nothing remains
  // of the corrected curve while the measured one is whole.
  EXPECT_TRUE(badCorrection.corrected.empty());
}

TEST(SparklineGeometry, MiddleLineEdgesAndSpan) {
  auto single = SparklineGeometry::compute({3}, -8, 8, 100, 14);
  EXPECT_TRUE(single.flat);
  ASSERT_EQ(single.runs.size(), 1u);
  // One sample gives no slope, so a level line is drawn across the full width at half the height,
  // whatever the sample's value.
  EXPECT_EQ(single.runs[0], (Polyline{{0, 7}, {100, 7}}));
  EXPECT_TRUE(SparklineGeometry::compute({}, -12, 0, 110, 16).flat);

  auto edges = SparklineGeometry::compute({-20, 20, 0, 4}, -8, 8, 90, 14);
  EXPECT_FALSE(edges.flat);
  ASSERT_EQ(edges.runs.size(), 1u);
  // Four samples have three gaps of 30. Values outside -8 to 8 stop at the edges, and 4 lies at 14
  // * (8 - 4) / 16 = 3.5.
  EXPECT_EQ(edges.runs[0], (Polyline{{0, 14}, {30, 0}, {60, 7}, {90, 3.5}}));

  std::vector<double> ride(90, -6.0);
  auto span = SparklineGeometry::compute(ride, -12, 0, 110, 16);
  EXPECT_EQ(span.runs[0].front().x, 0);
  // 90 samples make 89 gaps; the last point must hit the right edge exactly, with no drift from
  // adding up steps.
  EXPECT_EQ(span.runs[0].back().x, 110);
  EXPECT_EQ(span.runs[0].size(), 90u);

  auto broken = SparklineGeometry::compute({0, 1, NAN, 2, 3}, -8, 8, 40, 16);
  EXPECT_EQ(broken.runs.size(), 2u);
}
