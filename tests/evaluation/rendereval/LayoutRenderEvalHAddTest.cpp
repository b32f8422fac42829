// Section E: per-class additivity of joins, its named cases and its bit-identity suffix.
#include <gtest/gtest.h>

#include "evaluation/rendereval/LayoutRenderEvalHAdd.hpp"

#include <map>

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

TEST(LayoutRenderEvalHAdd, Repans) {
  std::map<std::string, LayoutRenderEval::Join> cases;
  for (const auto& j : LayoutRenderEval::joins()) cases.emplace(j.id, j);
  for (const auto& j : LayoutRenderEval::namedHAdd()) cases.emplace(j.id, j);
  const auto repansOf = [&](const std::string& id) {
    const LayoutRenderEval::Join& j = cases.at(id);
    std::vector<LayoutDev> joined = j.base;
    joined.insert(joined.end(), j.join.begin(), j.join.end());
    return LayoutRenderEval::repans(j.base, joined, j.force);
  };
  // A joiner inside an existing direction's bracket takes its share there; a joiner outside every
  // bracket (J3, HA-L+10 …), a rear (J4), a lane that carries nothing (J5) and decision 1's
  // retirement (J1) re-pan nothing.
  const std::map<std::string, std::vector<std::string>> ha1 = repansOf("HA1");
  ASSERT_EQ(ha1.size(), 2u);
  EXPECT_EQ(ha1.at("L"), (std::vector<std::string>{"L#0 -30.00° 0.844 → 0.768", "L#0 -16.10° 0.672 → 0.512",
                                                    "L#0 +16.10° 0.328 → 0", "L#0 +30.00° 0.156 → 0"}));
  EXPECT_EQ(ha1.at("R").size(), 4u);
  EXPECT_EQ(ha1.at("R")[3], "R#0 +30.00° 0.844 → 0.524");
  EXPECT_EQ(repansOf("HA-L\u221210"),
            (std::map<std::string, std::vector<std::string>>{{"L", {"L#0 -30.00° 1 → 0.665"}}}));
  for (const char* id : {"J1", "J3", "J4", "J5", "J6", "HA-L+10", "HA-L2+10", "HA-L2\u221210"}) {
    EXPECT_TRUE(repansOf(id).empty()) << id;
  }
  EXPECT_EQ(LayoutRenderEval::repanReason({"a", "b"}), "the bracket re-pan: a, b");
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
