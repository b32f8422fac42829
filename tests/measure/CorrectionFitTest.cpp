// The second-generation correction fit and the tilt shelves.
#include <gtest/gtest.h>

#include "measure/TestSampleRate.hpp"

#include <cmath>

#include "measure/MeasureDSP.hpp"

namespace {


// Builds a synthetic device response from filter rows, so each test knows exactly which humps and
// dips the fit should find.
std::vector<double> responseOf(const std::vector<MeasureDSP::Row>& rows, const std::vector<double>& grid) {
  std::vector<double> r(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) r[i] = MeasureDSP::rowsMagnitudeDB(rows, grid[i], kFs);
  return r;
}

// Each shelf is judged by itself: a gain of 0.1 dB is dropped, and 4 dB with 0 dB leaves one row.
// When both exist, the low shelf comes first.
TEST(correction, TiltRowsOnlyForAudibleGains) {
  EXPECT_TRUE(MeasureDSP::tiltRows(kFs, 0.1, -0.1).empty());
  EXPECT_EQ(MeasureDSP::tiltRows(kFs, 4, 0).size(), 1u);
  const auto rows = MeasureDSP::tiltRows(kFs, 4, -2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NEAR(MeasureDSP::rowMagnitudeDB(rows[0], 20, kFs), 4, 0.3);
  EXPECT_NEAR(MeasureDSP::rowMagnitudeDB(rows[0], 120, kFs), 2, 0.1) << "half the gain at the corner";
  EXPECT_NEAR(MeasureDSP::rowMagnitudeDB(rows[1], 20000, kFs), -2, 0.2);
  // At 1 kHz the two shelves should nearly vanish; the 0.8 dB allows for their skirts.
  EXPECT_NEAR(MeasureDSP::rowsMagnitudeDB(rows, 1000, kFs), 0, 0.8);
}

TEST(correction, RelativeMatchingBringsADeviceToTheArrayMean) {
  const auto grid = MeasureDSP::standardGrid();
  // The device has a +5 dB hump at 600 Hz that the array mean does not.
  const auto resp = responseOf({MeasureDSP::peakingRow(kFs, 600, 5, 1.5)}, grid);
  const std::vector<double> mean(grid.size(), 0.0);
  const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, &mean, kFs, 60, &resp, {}, 8);
  ASSERT_FALSE(rows.empty());
  // The median over 400 ... 2000 Hz sits on the hump's skirt; matching is relative to it.
  std::vector<double> mid;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] >= 400 && grid[i] <= 2000) mid.push_back(resp[i]);
  // trueMedian does not replace this sort: it gets the values in order.
  std::sort(mid.begin(), mid.end());
  const double level = MeasureDSP::trueMedian(mid);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (grid[i] < 100 || grid[i] > 3000) continue;
    // Response minus level plus correction is what the listener would get, and it has to meet the
    // flat mean within 1 dB. Grid points outside 100 to 3000 Hz are skipped.
    EXPECT_NEAR(resp[i] - level + MeasureDSP::rowsMagnitudeDB(rows, grid[i], kFs), 0, 1.0) << grid[i];
  }
}

// Flattening the humps would take cuts of about 9 + 7 + 6 = 22 dB, far above the cap of 5, so the
// cap has to limit the fit.
TEST(correction, EffortCapLimitsTheSumOfSectionGains) {
  const auto grid = MeasureDSP::standardGrid();
  const auto resp = responseOf({MeasureDSP::peakingRow(kFs, 200, 9, 4), MeasureDSP::peakingRow(kFs, 900, 7, 4),
                                MeasureDSP::peakingRow(kFs, 2500, 6, 4)},
                               grid);
  const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kFs, 60, &resp, {}, 5);
  ASSERT_FALSE(rows.empty());
  // Every section's own peak gain, summed, stays within the cap.
  double effort = 0;
  for (const auto& row : rows) {
    double peak = 0;
    // A section's effort is its largest absolute gain on the grid, so cuts and boosts both use up
    // the budget.
    for (double f : grid) peak = std::max(peak, std::fabs(MeasureDSP::rowMagnitudeDB(row, f, kFs)));
    effort += peak;
  }
  EXPECT_LE(effort, 5.05);
  // A cap of 0 leaves no budget and returns no rows.
  EXPECT_TRUE(MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kFs, 60, &resp, {}, 0).empty());
}

// The faults at 10 kHz and 45 Hz lie outside the range to be corrected, which starts at 60 Hz. The
// checks read the correction itself, which may only show small skirts there.
TEST(correction, NothingAboveTheTrebleCeilingAndNothingBelowFLo) {
  const auto grid = MeasureDSP::standardGrid();
  const auto resp = responseOf({MeasureDSP::peakingRow(kFs, 10000, -6, 2), MeasureDSP::peakingRow(kFs, 45, 6, 3)}, grid);
  const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kFs, 60, &resp, {}, 8);
  EXPECT_LT(std::fabs(MeasureDSP::rowsMagnitudeDB(rows, 10000, kFs)), 1);
  EXPECT_LT(std::fabs(MeasureDSP::rowsMagnitudeDB(rows, 45, kFs)), 1.5);
}

}  // namespace
