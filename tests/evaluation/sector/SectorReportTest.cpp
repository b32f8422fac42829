/*
 * Checks two helpers of the sector report, the minimum/median/maximum summary with its empty case
 * and the figures quoted in the header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"

namespace {

TEST(SectorReport, MinMedianMax) {
  const SectorEval::MinMedMax e = SectorEval::mm({});
  EXPECT_TRUE(std::isnan(e.min));
  EXPECT_TRUE(std::isnan(e.max));
  // An empty list may give NaN or whatever SceneEval::median returns for it, so both are accepted.
  EXPECT_TRUE(std::isnan(e.median) || e.median == SceneEval::median({}));
  const std::vector<double> t = {12.5, 9.0, 30.25, 11.0};
  const SectorEval::MinMedMax m = SectorEval::mm(t);
  EXPECT_EQ(m.min, 9.0);
  EXPECT_EQ(m.median, SceneEval::median(t));
  EXPECT_EQ(m.max, 30.25);
}

TEST(SectorReport, HeaderFigures) {
  const SectorEval::HeaderFigures h = SectorEval::headerFigures();
  EXPECT_EQ(h.within1, 7);
  EXPECT_EQ(h.snap, 20);
  EXPECT_EQ(h.fadeUp, 135);
  EXPECT_EQ(h.fadeDown, 135);
}

}  // namespace
