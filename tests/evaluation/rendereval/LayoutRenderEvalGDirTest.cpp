// Section D (G-DIR T1): the engaged renderer's pointing error against the role map.
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/layout/LayoutGPos.hpp"
#include "evaluation/rendereval/LayoutRenderEvalGDir.hpp"

namespace {

using namespace LayoutRenderEval;

// starts_with yields a bool that adds 0 or 1, so n counts the lines with that head wherever they
// stand.
size_t countStarting(const std::vector<std::string>& lines, const std::string& head) {
  size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(head);
  return n;
}

TEST(LayoutRenderEvalGDir, GateRun) {
  const GDir g = gDir({1.0}, false);
  // Each room gives a heading, its analytic rows, one rendered row and one path row. T3 fills
  // indices 0 to 9, so R5's heading is at 10. The 7 rows are the drawn one plus six offsets; 13 is
  // the drawn one plus twice six.
  ASSERT_EQ(g.lines.size(), (1u + 7 + 1 + 1) + (1u + 13 + 1 + 1));
  EXPECT_TRUE(g.lines[0].starts_with("--- T3 {L −40°, C 0°, R +40°}: gate closed (cover min 0.093); engaged by the harness's force"));
  EXPECT_TRUE(g.lines[1].starts_with("  analytic engaged (c = d = 1), L side, as drawn: RMS err "));
  EXPECT_TRUE(g.lines[8].starts_with("  rendered sep 1.0, L side, as drawn: RMS err role map "));
  EXPECT_TRUE(g.lines[9].starts_with("  (sep 1.0, L side: the engaged render took the layout path from delivered sample "));
  EXPECT_EQ(g.lines[9].find("never"), std::string::npos);
  EXPECT_TRUE(g.lines[10].starts_with("--- R5 {L −30°, L2 −16.10°, C 0°, R2 +16.10°, R +30°}: gate open (cover min 3.000); engaged by the law"));
  EXPECT_EQ(countStarting(g.lines, "  analytic engaged"), 7u + 13u);
  EXPECT_TRUE(g.deltaLines.empty());
  EXPECT_TRUE(g.aspectLines.empty());
  EXPECT_GT(g.fiveRole, 0);
  EXPECT_GT(g.fiveEng, 0);
  EXPECT_GT(g.threeRole, 0);
  EXPECT_TRUE(g.headline.starts_with("G-DIR T1 (pan sweep, L side, sep 1, as drawn — the conversion exact): five fronts (R5) role map "));

  // The headline reports separation 1 only. With just 0.5 run, its figures stay at 0.00°, which
  // here means not measured and not a perfect aim.
  EXPECT_TRUE(gDir({0.5}, false).headline.ends_with("role map 0.00° → engaged 0.00°; three fronts (T3, forced) 0.00° → 0.00°"));
}

TEST(LayoutRenderEvalGDir, FullRun) {
  const GDir g = gDir({0.5, 1.0}, true);
  EXPECT_EQ(g.deltaLines.size(), 6u);
  EXPECT_EQ(g.aspectLines.size(), 12u);
  EXPECT_TRUE(g.deltaLines[0].starts_with("T3 (forced) sep 0.5, L side, L moved: δ* + (further left) "));
  EXPECT_TRUE(g.aspectLines[0].starts_with("R5 sep 0.5, L side, stage aspect 1.5 (true {"));
  // The full run renders the moved rows too, 28 lines for T3 and 52 for R5, where the gate run
  // renders one line for each room.
  EXPECT_EQ(countStarting(g.lines, "  rendered sep "), 2u * 2 * 7 + 2u * 2 * 13);
}

TEST(LayoutRenderEvalGDir, FaultsAndHelpers) {
  const Faults f = faults(five().devs, "L2");
  ASSERT_EQ(f.labels.size(), 7u);
  EXPECT_EQ(f.labels, (std::vector<std::string>{"as drawn", "L2 +10°", "L2 +20°", "L2 +30°", "L2 -10°", "L2 -20°", "L2 -30°"}));
  EXPECT_EQ(f.az[0][1], -a16);
  // Plus means further left, and left is negative, so +10° takes L2 from −16.10° to −26.10° and
  // −10° takes it to −6.10°. The other devices keep their drawn angle in each row.
  EXPECT_EQ(f.az[1][1], -a16 - 10);
  EXPECT_EQ(f.az[4][1], -a16 + 10);
  EXPECT_EQ(f.az[1][0], -30);
  const Faults none = faults(five().devs, "nobody");
  // A uid that is not in the room moves nothing and raises no error: all seven rows equal the
  // drawn one.
  for (const auto& row : none.az) EXPECT_EQ(row, none.az[0]);

  EXPECT_EQ(rms({}), 0);
  EXPECT_EQ(rms({-3}), 3);
  EXPECT_DOUBLE_EQ(rms({3, 4}), std::sqrt(12.5));

  // A lane that ends inside the window: missing samples count 0, still over 19,200.
  std::vector<float> lane(33600 + 10368 + 100, 1.0f);
  const auto g = burstGains({lane, std::vector<float>(80000, 0.5f)}, 1);
  // Only 100 of the window's 19,200 samples exist, each 1.0, so the RMS is √(100 / 19200) ≈ 0.072.
  // The second lane covers the whole window and gives its own level, 0.5.
  EXPECT_DOUBLE_EQ(g[0], std::sqrt(100.0 / 19200));
  EXPECT_DOUBLE_EQ(g[1], 0.5);

  // Gains wholly on a lane at drawn −30° point 30° left: the error is 30 − target(p).
  const auto err = errors({{1.0, 0.0}}, {-30, 30}, false);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NEAR(err[0], 30 - LayoutGPos::target(0), 1e-9);
  EXPECT_NEAR(errors({{1.0, 0.0}}, {-30, 30}, true)[0], 30 + LayoutGPos::target(0), 1e-9);
}

}  // namespace
