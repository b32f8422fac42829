#include <gtest/gtest.h>

#include "evaluation/TestNaN.hpp"

#include <cmath>
#include <limits>

#include "evaluation/separation/SeparationEval.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SepReport, OptionalAngleAndFrequencyTexts) {
  EXPECT_EQ(SepEval::hp(std::nullopt), "> 45\u00b0");
  EXPECT_EQ(SepEval::hp(17.26), "17.3\u00b0");
  EXPECT_EQ(SepEval::hz(std::nullopt), "none");
  EXPECT_EQ(SepEval::hz(1587.4), "1587");
}

TEST(SepReport, ReportWorstIgnoresNaN) {
  // The running worst of sections A to H: a NaN identity leaves it where it was.
  EXPECT_EQ(SepEval::worstOfReport(-300, kNaN), -300);
  EXPECT_EQ(SepEval::worstOfReport(-120, kNaN), -120);
  EXPECT_EQ(SepEval::worstOfReport(-300, -130), -130);
  EXPECT_EQ(SepEval::worstOfReport(-110, -130), -110);
}

TEST(SepReport, FixWorstTurnsNonFiniteIntoZero) {
  // Section J's running worst: a NaN or infinite fix identity sets it to 0, and a later finite
  // identity can only raise it.
  EXPECT_EQ(SepEval::worstOfFix(-300, kNaN), 0);
  EXPECT_EQ(SepEval::worstOfFix(-120, kInf), 0);
  EXPECT_EQ(SepEval::worstOfFix(-120, -kInf), 0);
  EXPECT_EQ(SepEval::worstOfFix(SepEval::worstOfFix(-300, kNaN), -130), 0);
  EXPECT_EQ(SepEval::worstOfFix(-300, -130), -130);
  EXPECT_EQ(SepEval::worstOfFix(-110, -130), -110);
}

TEST(SepReport, MaskRowJoinsValuesAfterTheLead) {
  const std::vector<SepEval::MaskPoint> tl = {{0.5, 0.25, 1.0}, {10.0, 0.125, 0.0}};
  EXPECT_EQ(SepEval::maskRow("   t(s)      ", tl, &SepEval::MaskPoint::t, "%5.1f"), "   t(s)        0.5  10.0");
  EXPECT_EQ(SepEval::maskRow("   >0.9      ", tl, &SepEval::MaskPoint::above, "%5.2f"), "   >0.9       1.00  0.00");
  EXPECT_EQ(SepEval::maskRow("   x  ", {}, &SepEval::MaskPoint::mean, "%5.2f"), "   x  ");
}

}  // namespace
