// Section I: the cost per callback (timings are printed, never judged).
#include <gtest/gtest.h>

#include "evaluation/rendereval/LayoutRenderEvalCost.hpp"

namespace {

using namespace LayoutRenderEval;

TEST(LayoutRenderEvalCost, MediansTakeTheUpperMiddle) {
  EXPECT_EQ(medianMicros({}), 0);
  EXPECT_EQ(medianMicros({4000, 1000, 3000, 2000}), 3.0);
  EXPECT_EQ(medianMicros({5000}), 5.0);
  EXPECT_EQ(minMedianMax({2.0, 9.0, 1.0, 4.0}), "1.0 / 4.0 / 9.0");
  EXPECT_EQ(minMedianMax({7.25}), "7.2 / 7.2 / 7.2");
}

TEST(LayoutRenderEvalCost, OneTrialOneLine) {
  const std::vector<std::string> lines = LayoutRenderEval::costLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("R5, sep 1, 512-frame calls (10.67 ms of audio each), the calls after the kernel took "
                                   "the engaged path; per-trial median µs per call, 1 alternating trials, min / median / "
                                   "max: engaged "));
  EXPECT_TRUE(lines[0].ends_with("Wall clock, this machine; a timing line (varies run to run)."));
  // One trial: min, median and max of each condition are the same figure.
  const size_t at = lines[0].find("max: engaged ") + 13;
  const std::string first = lines[0].substr(at, lines[0].find(';', at) - at);
  const std::string fig = first.substr(0, first.find(' '));
  EXPECT_EQ(first, fig + " / " + fig + " / " + fig);
}

}  // namespace
