// Section H: the C2 table through the real kernel.
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/rendereval/LayoutRenderEvalC2.hpp"
#include "platform/ReportText.hpp"

namespace {

using namespace LayoutRenderEval;

TEST(LayoutRenderEvalC2, RegressionGain) {
  std::vector<float> source(kRegOffset + 100);
  for (size_t i = 0; i < source.size(); ++i) source[i] = float(std::sin(0.1 * double(i)));
  std::vector<float> lane(100), negated(100);
  for (size_t i = 0; i < 100; ++i) {
    lane[i] = source[i + kRegOffset];
    negated[i] = -lane[i];
  }
  EXPECT_DOUBLE_EQ(regGain(lane, source), 1.0);
  EXPECT_DOUBLE_EQ(regGain(negated, source), -1.0);
  EXPECT_EQ(regGain(lane, std::vector<float>(source.size(), 0.0f)), 0);
  EXPECT_EQ(regGain({}, source), 0);
}

TEST(LayoutRenderEvalC2, AnalyticAndDirection) {
  LayoutLaneRow row;
  row.w = {0.3, 0.2, 0.5, 0.7, 0.9};
  // Both frames of the sectors: a centred pair of gains 0.5 gives the C lane's pair sum 1 × w[2].
  EXPECT_DOUBLE_EQ(analyticEngaged({row}, 0.5, 0.5)[0], 1.0 * 0.5);  // only the middle tent
  const double g = std::sqrt(0.5);
  EXPECT_NEAR(analyticEngaged({row}, 0, g * 2)[0], 2 * g * 0.9, 1e-12);  // wholly right: the t = 1 direction

  EXPECT_EQ(ReportText::format("%+.1f", panDirection(0)), "-0.0");
  EXPECT_EQ(ReportText::format("%+.1f", panDirection(0.75)), "-14.6");
  EXPECT_EQ(ReportText::format("%+.1f", panDirection(-0.75)), "+14.6");
  EXPECT_EQ(ReportText::format("%+.1f", panDirection(0.25)), "-4.2");
}

TEST(LayoutRenderEvalC2, Table) {
  const std::vector<std::string> lines = c2Lines();
  ASSERT_EQ(lines.size(), 1u + 6 + 1 + 6 + 1 + 14);
  EXPECT_TRUE(lines[0].starts_with("--- R5 {L −30°, L2 −16.10°"));
  EXPECT_TRUE(lines[1].starts_with("  PI 0.25 (θ -4.2°) sep 1.0: L "));
  EXPECT_EQ(lines[7], "--- T3 {L −40°, C 0°, R +40°} (forced: the law closes its gate)");
  EXPECT_TRUE(lines[15].starts_with("  PI -0.75 (θ +14.6°) sep 1.0: L "));
  EXPECT_TRUE(lines[21].starts_with("  PI +0.00 (θ -0.0°) sep 1.0: L "));
  for (const auto& l : lines) EXPECT_EQ(l.find("nan"), std::string::npos) << l;
  // R5 and T3: every lane's engaged gain lands on its hand B (the kernel and the model agree on
  // the convention; a lane played at half or twice the model's gain fails here).
  int entries = 0;
  for (size_t i = 1; i < 14; ++i) {
    if (i == 7) continue;
    size_t at = lines[i].find(": ") + 2;
    while (at != std::string::npos && at < lines[i].size()) {
      const size_t end = lines[i].find("; ", at);
      const std::string entry = lines[i].substr(at, end == std::string::npos ? std::string::npos : end - at);
      const size_t arrow = entry.find("→ "), hand = entry.find("(hand B ");
      ASSERT_NE(arrow, std::string::npos) << entry;
      ASSERT_NE(hand, std::string::npos) << entry;
      const double engaged = std::stod(entry.substr(arrow + std::string("→ ").size()));
      const double model = std::stod(entry.substr(hand + 8));
      EXPECT_NEAR(engaged, model, 0.005) << lines[i] << " — " << entry;
      ++entries;
      at = end == std::string::npos ? end : end + 2;
    }
  }
  EXPECT_EQ(entries, 6 * 5 + 6 * 3);
}

}  // namespace
