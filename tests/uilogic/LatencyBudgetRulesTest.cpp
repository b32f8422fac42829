/*
 * Checks how a speaker's latency is added up from path, applied delay and sync trim, and how the
 * result is worded, ranked and drawn. The builders supply a speaker and its measurement, makeRow
 * joins them into a Row, and the tooltip, total, limiting index and lip-sync mark are all read
 * from such rows. Segment widths are tested apart, on plain numbers.
 */
#include "uilogic/LatencyBudgetRules.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace LatencyBudgetRulesTestCases {

using namespace LatencyBudgetRules;

namespace {
// The id doubles as the name, so tooltips start with the id given here.
SpeakerDevice budgetSpeaker(const std::string& id, int lat, double delay) {
  SpeakerDevice s;
  s.id = id;
  s.name = id;
  s.lat = lat;
  s.dsp.delay = delay;
  return s;
}
// An empty arrival means that nothing was measured, which makes the row fall back on the speaker's
// claimed latency.
DeviceMeasurement measured(std::optional<double> arrival, double trim) {
  DeviceMeasurement m;
  m.measuredArrivalMs = arrival;
  m.syncTrimMs = trim;
  return m;
}
}  // namespace

TEST(LatencyBudgetRules, TotalsUseMeasuredElseClaimedPathAndTrimMagnitude) {
  // The measured 20 replaces the claimed 30, and the trim adds its size whatever its sign: 20 + 8
  // + 3 = 31.
  EXPECT_DOUBLE_EQ(latencyTotal(budgetSpeaker("a", 30, 8), measured(20.0, -3.0)), 31.0);
  EXPECT_DOUBLE_EQ(latencyTotal(budgetSpeaker("a", 30, 8), measured(std::nullopt, 0.0)), 38.0);
  // Unlike the trim, a negative delay keeps its sign: 30 - 5 = 25.
  EXPECT_DOUBLE_EQ(latencyTotal(budgetSpeaker("a", 30, -5), measured(std::nullopt, 0.0)), 25.0);
  const Row row = makeRow(budgetSpeaker("Den", 30, 8), measured(std::nullopt, -3.0));
  EXPECT_TRUE(row.claimed);
  EXPECT_EQ(tooltip(row), "Den: path 30 ms (claimed) \u00b7 applied delay 8 ms \u00b7 sync trim -3.0 ms");
  EXPECT_EQ(totalText(row), "41 ms");
  // 0.25 is exact in binary and lies halfway between two tenths; the expected text takes the even
  // digit, 0.2.
  EXPECT_EQ(tooltip(makeRow(budgetSpeaker("Den", 30, 8), measured(12.4, 0.25))),
            "Den: path 12 ms (measured) \u00b7 applied delay 8 ms \u00b7 sync trim 0.2 ms");
}

TEST(LatencyBudgetRules, LimitingSpeakerAndMark) {
  std::vector<Row> rows;
  EXPECT_EQ(limitingIndex(rows), std::nullopt);
  rows.push_back(makeRow(budgetSpeaker("a", 0, 0), measured(100.0, 0)));
  EXPECT_EQ(limitingIndex(rows), 0u);
  EXPECT_EQ(lipSyncMark(rows, 0), std::nullopt);  // one speaker is never marked
  rows.push_back(makeRow(budgetSpeaker("b", 100, 0), measured(std::nullopt, 0)));
  EXPECT_EQ(limitingIndex(rows), 0u);  // tie keeps the earlier
  // Row 0 rests on a measurement and gets the plain mark; a limiting row with a claimed path, such
  // as "c" below, also says that it is claim-derived.
  EXPECT_EQ(lipSyncMark(rows, 0), kLimits);
  EXPECT_EQ(lipSyncMark(rows, 1), std::nullopt);
  rows.push_back(makeRow(budgetSpeaker("c", 101, 0), measured(std::nullopt, 0)));
  EXPECT_EQ(limitingIndex(rows), 2u);
  EXPECT_EQ(lipSyncMark(rows, 2), "limits lip-sync \u00b7 claim-derived");
}

TEST(LatencyBudgetRules, SegmentWidthsOnTheFixedScale) {
  const double W = 320;  // 2 points per ms
  struct Case {
    double v, width;
  };
  // 0.5 ms is drawn at its true 1 point, but 0.6 ms, which would be 1.2 points, is widened to 3.
  // Zero and negative values take no width, and 200 ms gives 400 points, so the result is not cut
  // to W.
  for (const Case& c : {Case{0.5, 1.0}, Case{0.6, 3.0}, Case{10, 20}, Case{0, 0}, Case{-4, 0}, Case{200, 400}}) {
    EXPECT_DOUBLE_EQ(segmentWidth(c.v, W), c.width) << c.v;
  }
}

}  // namespace LatencyBudgetRulesTestCases
