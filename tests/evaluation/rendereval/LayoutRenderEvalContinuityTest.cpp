// Section C: the engaged path agrees with the shipped role map where it must.
#include <gtest/gtest.h>

#include "evaluation/TestNaN.hpp"

#include <cmath>
#include <limits>

#include "evaluation/layout/LaneCompare.hpp"
#include "evaluation/rendereval/LayoutRenderEvalContinuity.hpp"

namespace {

using namespace LayoutRenderEval;


TEST(LayoutRenderEvalContinuity, Section) {
  const Cont c = continuity();
  EXPECT_LE(c.c0Worst, 1e-6);
  EXPECT_LE(c.sep0Worst, 1e-6);
  EXPECT_TRUE(c.engagedAll);
  // Agreement at c = 0 and at separation 0 would mean little if the two paths gave the same output
  // everywhere, so they must differ somewhere at c = 1.
  EXPECT_GT(c.differsAtC1, 0);
  EXPECT_TRUE(c.deterministic);
  EXPECT_TRUE(c.finite);
  ASSERT_EQ(c.lines.size(), 12u);
  EXPECT_TRUE(c.lines[0].starts_with("c = 0 (ceiling 0) T3 sep 1.0 (a C device at 0°: asserted): max |engaged − shipped| "));
  EXPECT_EQ(c.lines[0].find("never"), std::string::npos);
  EXPECT_TRUE(c.lines[4].starts_with("separation 0 R5: max |engaged − shipped| "));
  EXPECT_NE(c.lines[7].find("per lane, shipped → engaged: L "), std::string::npos);
  EXPECT_TRUE(c.lines[8].starts_with("  the outer pair, engaged at c = 0 against the shipped render minus its own phantom leg"));
  EXPECT_TRUE(c.lines[11].starts_with("c = 0 the inner pair alone {L2, R2}"));
}

TEST(LayoutRenderEvalContinuity, MaxAbsDiff) {
  const std::vector<std::vector<float>> a = {{1, 2, 3}, {0, 0, 0}};
  EXPECT_EQ(maxAbsDiff(a, a), 0);
  // Lanes are compared over the shorter length: the third samples differ by |3 − 2.5| = 0.5, and
  // the 4 and 5 have no partner.
  EXPECT_EQ(maxAbsDiff({{1, 2, 3, 4, 5}}, {{1, 2, 2.5f}}), 0.5);        // the first 3 samples
  EXPECT_EQ(maxAbsDiff(a, {{1, 2, 3}}), 0);                              // the first lanes only
  EXPECT_EQ(maxAbsDiff({{kNaNf, 1}}, {{0, 0.75f}}), 0.25);               // a NaN difference is ignored
  EXPECT_EQ(maxAbsDiff({}, a), 0);
}

TEST(LayoutRenderEvalContinuity, FiniteHashesAndLegResidual) {
  EXPECT_TRUE(allFinite({{0, 1}, {-1}}));
  EXPECT_FALSE(allFinite({{0, 1}, {kNaNf}}));
  EXPECT_FALSE(allFinite({{std::numeric_limits<float>::infinity()}}));

  // Only the lanes both sets have are compared.
  EXPECT_TRUE(sameLaneHashes({{1, 2}}, {{1, 2}, {3}}));
  EXPECT_FALSE(sameLaneHashes({{1, 2}}, {{1, -2}}));
  // The two zeros compare equal as floats but have different bit patterns, so the hash has to see
  // the bits.
  EXPECT_FALSE(sameLaneHashes({{0.0f}}, {{-0.0f}}));

  // The residual is engaged − (shipped − phantom). Lane 0 gives 1 − (1.5 − 0.5) = 0, then 1 − (1.5
  // − 0.25) = −0.25. Lane 2 gives 2 − (3 − 1) = 0 twice, and its 9 is beyond the phantom's end.
  // Lane 1 would give 5 if it were not left out.
  R engaged, shipped, phantom;
  engaged.lanes = {{1, 1}, {5, 5}, {2, 2, 2}};
  shipped.lanes = {{1.5f, 1.5f}, {0, 0}, {3, 3, 9}};
  phantom.lanes = {{0.5f, 0.25f}, {0, 0}, {1, 1}};
  EXPECT_EQ(legResidual(engaged, shipped, phantom, {0, 2}), 0.25);  // lane 1 left out; lane 2 over 2 samples
}

}  // namespace
