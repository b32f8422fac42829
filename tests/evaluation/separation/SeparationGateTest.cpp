/*
 * Runs the separation harness cases and checks both their verdict and the wording of their report,
 * then tests the helpers for the weight table, the failure list and the metrics line on small
 * hand-made inputs. The tests share no state, so they can run in any order. Much of the report
 * text is matched literally, so rewording a message or changing a reported figure breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "render/ExtractionBus.hpp"

namespace {

TEST(SepGate, HarnessCasePasses) {
  const auto [pass, detail] = SepEval::harnessCase();
  EXPECT_TRUE(pass) << detail;
  // The separator appears only when failures precede the summary, so its absence shows that none
  // were listed.
  EXPECT_EQ(detail.find(" | "), std::string::npos) << detail;
  EXPECT_TRUE(detail.starts_with("bus level, synthetic proxies, 6 s: pan C re centre 15°/30°/45° ")) << detail;
  EXPECT_NE(detail.find("(1124 hops \u00d7 513 bins each, floor 1e-5)"), std::string::npos) << detail;
  // The streamed detail above is shown only on failure; this prints the figures on a pass too.
  std::printf("%s\n", detail.c_str());
}

TEST(SepGate, HarnessABCasePasses) {
  const auto [pass, detail] = SepEval::harnessABCase();
  EXPECT_TRUE(pass) << detail;
  EXPECT_EQ(detail.find(" | "), std::string::npos) << detail;
  EXPECT_TRUE(detail.starts_with("fix mode (switch on), bus level, synthetic proxies, 6 s: B31 replica replay max "
                                 "|replayed \u2212 bus mask| "))
      << detail;
  EXPECT_NE(detail.find("within 1e-3 of the floor 0.0316 after 21 frames (112 ms), 0.0316 after 3000"), std::string::npos)
      << detail;
  // 21 frames in 112 ms is about 5.33 ms a frame, so 1 s falls at hop 187.
  EXPECT_NE(detail.find("on at 1 s then off at 3 s (hops 187\u2013560)"), std::string::npos) << detail;
  std::printf("%s\n", detail.c_str());
}

TEST(SepGate, AuthorityTableAgainstItsFormula) {
  std::vector<float> table(513);
  for (int k = 0; k < 513; ++k) table[size_t(k)] = ExtractionBus::expandWeight(k * 46.875);
  EXPECT_EQ(SepEval::detail::authorityError(table), 0);
  // An empty table also gives 0, so a zero error alone does not show that the table is complete.
  EXPECT_EQ(SepEval::detail::authorityError({}), 0);
  const float exact = table[40];
  // Three steps to the next float make the smallest kind of drift, which must be reported exactly,
  // without a tolerance.
  for (int i = 0; i < 3; ++i) table[40] = std::nextafter(table[40], 2.0f);
  EXPECT_EQ(SepEval::detail::authorityError(table), double(table[40]) - double(exact));
  table.push_back(0.0f);  // a 514th value is not compared (the gate rejects the count itself)
  EXPECT_EQ(SepEval::detail::authorityError(table), double(table[40]) - double(exact));
}

TEST(SepGate, DetailListsEveryFailureBeforeTheSummary) {
  EXPECT_EQ(SepEval::detail::harnessDetail({}, "summary"), "summary");
  EXPECT_EQ(SepEval::detail::harnessDetail({"hard pan only -8.0 dB out of C", "non-deterministic"}, "summary"),
            "hard pan only -8.0 dB out of C; non-deterministic | summary");
}

TEST(SepGate, TwoFText) {
  // Each field has its own rounding: 71.6 becomes 72, 80.26 becomes 80.3, and the gain carries a
  // sign.
  EXPECT_EQ(SepEval::twoFText({71.6, 80.26, 12.3, 0.5, 6.02}), "72 (unclipped 80.3, AvgModDiff1 12.30, ADB 0.500, LS gain +6.0 dB)");
  const double nan = std::nan("");
  // NaN prints as a dash; the extra spaces before the gain's dash are part of the expected text.
  EXPECT_EQ(SepEval::twoFText({nan, nan, nan, nan, nan}),
            "\u2014 (unclipped \u2014, AvgModDiff1 \u2014, ADB \u2014, LS gain   \u2014 dB)");
}

}  // namespace
