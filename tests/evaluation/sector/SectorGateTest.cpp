/*
 * Runs the sector harness case once and checks its verdict and detail text: the fixed header must
 * open the text, while the ceiling and repeat-run figures may stand anywhere after it. The
 * reference label is read from SceneEval, not spelled out here.
 */
#include <gtest/gtest.h>

#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"

namespace {

TEST(SectorGate, HarnessCasePasses) {
  const auto [pass, detail] = SectorEval::harnessCase();
  EXPECT_TRUE(pass) << detail;
  const std::string head = std::string("K = 5 sectors (\u03b8 0, \u00b116.10\u00b0, \u00b130\u00b0) + DL/DR; 4 s excerpts, "
                                       "floors \u221260 dB; fingerprints vs ") +
                           SceneEval::goldenLabel + ": 12/12 sectors off, 12/12 on (";
  EXPECT_EQ(detail.rfind(head, 0), 0u) << detail;
  EXPECT_NE(detail.find("violations 0 at ceiling 1, 0 at ceiling 0.6 (max c 0.60)"), std::string::npos) << detail;
  EXPECT_NE(detail.find("two runs bit-identical (24 lanes); 0 non-finite samples"), std::string::npos) << detail;
}

}  // namespace
