// The diffuse instrument's floor section: the fixed floor adds nothing, the view's gains follow
// the law, and the forced floor changes the floor lanes alone, linearly on the linear fixture.
#include <gtest/gtest.h>

#include "evaluation/diffuse/DiffuseEval.hpp"

namespace {

// The line without its per-band items (the items after "; " that start with four spaces).
std::string withoutBandItems(const std::string& line) {
  std::string out;
  size_t at = 0;
  while (at <= line.size()) {
    size_t next = line.find("; ", at);
    if (next == std::string::npos) next = line.size();
    const std::string item = line.substr(at, next - at);
    if (item.rfind("    ", 0) != 0) out += (out.empty() ? "" : "; ") + item;
    at = next + 2;
  }
  return out;
}

TEST(DiffuseEval, FloorQuickAndFull) {
  const DiffuseEval::Floor f = DiffuseEval::floor(false);
  ASSERT_EQ(f.lines.size(), 5u);
  EXPECT_EQ(f.lines[0].rfind("the floor: LayoutDiffuse.rearFloorDB -9.8 dB (ρ = 0.1047, energy) — UNMEASURED, the middle of ",
                             0),
            0u);
  EXPECT_EQ(f.lines[1].rfind("J4+: floor lanes ", 0), 0u) << f.lines[1];
  EXPECT_EQ(f.lines[2].rfind("J4+ forced exercise (dlg, sep 1; ", 0), 0u) << f.lines[2];
  EXPECT_EQ(f.lines[3].rfind("F6 (forced engaged): floor lanes ", 0), 0u) << f.lines[3];
  EXPECT_EQ(f.lines[4].rfind("F6 forced exercise (dlg, sep 1; ", 0), 0u) << f.lines[4];
  EXPECT_NE(f.lines[2].find("linearity asserted"), std::string::npos);
  EXPECT_NE(f.lines[4].find("linearity printed, not asserted"), std::string::npos);

  EXPECT_EQ(f.fixedCases, 2);
  EXPECT_EQ(f.fixedBitForBit, 2);
  EXPECT_GE(f.floorLanes, 1);
  EXPECT_TRUE(f.lawOK);
  EXPECT_GE(f.forcedLanes, 1);
  EXPECT_EQ(f.forcedChanged, f.forcedLanes);
  EXPECT_GE(f.linearLanes, 1);
  EXPECT_EQ(f.linearLimiterMin, 1.0f);
  EXPECT_LE(f.forcedLinearWorst, 1e-5);
  EXPECT_GE(f.forcedFront, 1);
  EXPECT_EQ(f.forcedFrontIdentical, f.forcedFront);
  EXPECT_EQ(f.bandsTotal, 25 * f.forcedLanes);
  EXPECT_EQ(f.lines[2].find(" per band (+3.01 dB): "), std::string::npos);

  // The full form adds only the per-band items of the forced lines.
  const DiffuseEval::Floor g = DiffuseEval::floor(true);
  ASSERT_EQ(g.lines.size(), 5u);
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(g.lines[i], f.lines[i]);
  for (size_t i : {2u, 4u}) {
    EXPECT_NE(g.lines[i].find(" per band (+3.01 dB): 50 "), std::string::npos);
    EXPECT_EQ(withoutBandItems(g.lines[i]), f.lines[i]);
  }
  EXPECT_EQ(g.fixedBitForBit, f.fixedBitForBit);
  EXPECT_EQ(g.floorLanes, f.floorLanes);
  EXPECT_EQ(g.lawOK, f.lawOK);
  EXPECT_EQ(g.forcedChanged, f.forcedChanged);
  EXPECT_EQ(g.forcedLanes, f.forcedLanes);
  EXPECT_EQ(g.linearLanes, f.linearLanes);
  EXPECT_EQ(g.linearLimiterMin, f.linearLimiterMin);
  EXPECT_EQ(g.forcedLinearWorst, f.forcedLinearWorst);
  EXPECT_EQ(g.otherLinearWorst, f.otherLinearWorst);
  EXPECT_EQ(g.forcedFrontIdentical, f.forcedFrontIdentical);
  EXPECT_EQ(g.forcedFront, f.forcedFront);
  EXPECT_EQ(g.bandsFell, f.bandsFell);
  EXPECT_EQ(g.bandsTotal, f.bandsTotal);
}

}  // namespace
