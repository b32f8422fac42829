// Section E: per-class additivity of joins, its named cases and its bit-identity suffix.
#include <gtest/gtest.h>

#include "evaluation/LayoutRenderEvalHAdd.hpp"

namespace {

using LayoutRenderEval::identitySuffix;

TEST(LayoutRenderEvalHAdd, NamedCases) {
  const auto named = LayoutRenderEval::namedHAdd();
  ASSERT_EQ(named.size(), 5u);
  EXPECT_EQ(named[0].id, "HA1");
  EXPECT_TRUE(named[0].force);
  EXPECT_EQ(named[2].id, "HA-L\u221210");
  EXPECT_EQ(named[2].name, "L3 \u221245° joins R5 with L \u221210 drawn (L at -20.00°)");
  EXPECT_EQ(named[3].id, "HA-L2+10");
  EXPECT_EQ(named[3].name, "L3 \u221245° joins R5 with L2 +10 drawn (L2 at -26.10°)");
  EXPECT_EQ(named[4].name, "L3 \u221245° joins R5 with L2 \u221210 drawn (L2 at -6.10°)");
  // The moved device keeps only its first role, tuneFLo 30, and its place in R5.
  const LayoutDev& moved = named[4].base[1];
  EXPECT_EQ(moved.uid, "L2");
  EXPECT_EQ(moved.chans, (std::vector<std::vector<Role>>{{Role::L}}));
  EXPECT_DOUBLE_EQ(*moved.azimuthDeg, 10 - LayoutRenderEval::a16);
  EXPECT_EQ(named[4].base.size(), LayoutRenderEval::five().devs.size());
}

TEST(LayoutRenderEvalHAdd, IdentitySuffix) {
  EXPECT_EQ(identitySuffix({{1, 2}}, {{1, 2}}), (std::pair<bool, std::string>{true, "  (lanes bit-identical)"}));
  // −0 against +0: the fingerprints differ, the floats compare equal.
  EXPECT_EQ(identitySuffix({{0.f, 1}}, {{-0.f, 1}}).second,
            "  (lanes differ: max |Δ| 0.00e+00 at delivered sample 0 (0.000000e+00 vs -0.000000e+00); first "
            "differing sample -1)");
  // The first occurrence of the maximum wins; the first differing sample is the smallest over lanes.
  EXPECT_EQ(identitySuffix({{1, 0, 0, 0}, {0, 0, 5}}, {{1, 0, 2, 0}, {0, 0.5f, 3}}).second,
            "  (lanes differ: max |Δ| 2.00e+00 at delivered sample 2 (0.000000e+00 vs 2.000000e+00); first "
            "differing sample 1)");
  // Pairs only up to the shorter lane count.
  EXPECT_TRUE(identitySuffix({{1}}, {{1}, {2}}).first);
}

// J1 and J3 alone: every existing device of a both-engaged case without a phantom change comes
// out bit-identical (the plan rows are identical and the render is deterministic).
TEST(LayoutRenderEvalHAdd, JoinsOneAndThree) {
  const LayoutRenderEval::HAdd r = LayoutRenderEval::hAdd(false);
  EXPECT_TRUE(r.finite);
  int heads = 0;
  for (const auto& l : r.lines) heads += l.starts_with("--- ") ? 1 : 0;
  EXPECT_EQ(heads, 2);
  EXPECT_TRUE(r.lines[0].starts_with("--- J1 ")) << r.lines[0];
  EXPECT_EQ(r.lines[1], "  separation 0   device       all     bed");
  bool sep1 = false, j3 = false;
  for (const auto& l : r.lines) {
    sep1 = sep1 || l == "  separation 1   device       all      sc      cf   sl/sr";
    j3 = j3 || l.starts_with("--- J3 ");
  }
  EXPECT_TRUE(sep1);
  EXPECT_TRUE(j3);
  EXPECT_GT(r.devicesBoth, 0);
  EXPECT_EQ(r.bitIdenticalBoth, r.devicesBoth);
  for (const auto& l : r.lines) std::printf("%s\n", l.c_str());
}

}  // namespace
