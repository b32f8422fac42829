// Section B: a join leaves the existing devices' layout rows alone on the live plan path.
#include <gtest/gtest.h>

#include "evaluation/rendereval/LayoutRenderEvalAdditive.hpp"

namespace {

using namespace LayoutRenderEval;

LayoutLaneEntry lane(const std::string& uid, float w2, bool cfS0) {
  LayoutLaneEntry e;
  e.uid = uid;
  e.w = {0.0f, 1.0f, w2, 0.0f, 0.0f};
  e.flags = {false, true, false, true, false, false, cfS0};
  return e;
}

LayoutPlanSnapshot snap(bool engaged, std::vector<LayoutLaneEntry> lanes) {
  LayoutPlanSnapshot s;
  s.layoutEngaged = engaged;
  for (auto& l : lanes) s.lf.emplace_back(std::move(l));
  s.lf.emplace_back(std::nullopt);  // a channel without a layout row
  return s;
}

TEST(LayoutRenderEvalAdditiveRows, Section) {
  const AddRows rows = additiveRows();
  EXPECT_GT(rows.lanes, 0);
  EXPECT_EQ(rows.identical + rows.retired, rows.lanes);
  EXPECT_EQ(rows.retired, 2);  // J1's inner pair
  EXPECT_EQ(rows.retiredPositive, 2);
  EXPECT_EQ(rows.flips, (std::vector<std::string>{"J2 no→yes", "J7 no→yes"}));
  ASSERT_EQ(rows.lines.size(), 8u);
  EXPECT_TRUE(rows.lines[7].ends_with("false → true only: yes"));
  for (const auto& l : rows.lines) EXPECT_EQ(l.find("CHANGED"), std::string::npos) << l;
  EXPECT_NE(rows.lines[1].find("no → yes — the existing devices switch from the role map to the engaged path at the hand-off"),
            std::string::npos);
}

TEST(LayoutRenderEvalAdditiveRows, LaneClasses) {
  // Unchanged lanes: all identical, no suffix.
  AddRows same;
  addJoin(same, "Jx", "n", snap(true, {lane("A", 0.5f, true), lane("B", 0, false)}),
          snap(true, {lane("A", 0.5f, true), lane("B", 0, false), lane("N", 1, true)}));
  EXPECT_EQ(same.lanes, 2);
  EXPECT_EQ(same.identical, 2);
  EXPECT_EQ(same.lines[0],
            "Jx n: engaged (live plan path, unforced) yes → yes; 2 existing front lanes, W rows and routing bit-identical "
            "2, decision 1's phantom retirement 0 (the lane's S0 share leaves the phantom block; its entry was > 0 on 0)");

  // Retirement: S0 0.5 → 0 counts retired and positive; S0 0 → −0 with cfS0 leaving counts retired only.
  AddRows r;
  addJoin(r, "Jx", "n", snap(true, {lane("A", 0.5f, true), lane("B", 0.0f, true)}),
          snap(true, {lane("A", 0.0f, false), lane("B", -0.0f, false)}));
  EXPECT_EQ(r.retired, 2);
  EXPECT_EQ(r.retiredPositive, 1);
  EXPECT_EQ(r.identical, 0);

  // A +0 → −0 weight is a change; a vanished lane is "lost"; keys listed in ascending order.
  auto plusZero = lane("Z", 0, false);
  auto minusZero = plusZero;
  minusZero.w[0] = -0.0f;
  AddRows c;
  addJoin(c, "Jx", "n", snap(true, {plusZero, lane("M", 0, false), lane("A", 0, false)}),
          snap(true, {minusZero, lane("A", 0, false)}));
  EXPECT_EQ(c.identical, 1);
  EXPECT_TRUE(c.lines[0].ends_with(" — CHANGED: M#0 lost,Z#0")) << c.lines[0];

  // Later entries with the same key replace earlier ones.
  EXPECT_EQ(laneRowTable(snap(true, {lane("A", 0.5f, true), lane("A", 0.25f, true)})).at("A#0").w[2], 0.25f);
}

TEST(LayoutRenderEvalAdditiveRows, FlipsAndClosingLine) {
  const LayoutPlanSnapshot on = snap(true, {lane("A", 0, false)}), off = snap(false, {});
  AddRows rows;
  addJoin(rows, "J2", "n", off, on);
  addJoin(rows, "J5", "n", on, off);
  EXPECT_EQ(rows.lanes, 0);
  EXPECT_TRUE(rows.lines[1].ends_with("yes → no — the existing devices change path; rows not comparable (B2 prints this "
                                      "join's level change on the live render)"));
  EXPECT_EQ(closingLine(rows),
            "engaged-flag identity: flips on J2 no→yes, J5 yes→no; the declared set is J2 and J7, false → true only: NO");
  AddRows declared;
  addJoin(declared, "J7", "n", off, on);
  addJoin(declared, "J2", "n", off, on);
  EXPECT_TRUE(closingLine(declared).ends_with("yes"));  // a set: order does not matter
  addJoin(declared, "J7", "n", on, off);
  EXPECT_TRUE(closingLine(declared).ends_with("NO"));
  EXPECT_EQ(closingLine(AddRows{}), "engaged-flag identity: flips on none; the declared set is J2 and J7, false → true only: NO");
}

}  // namespace
