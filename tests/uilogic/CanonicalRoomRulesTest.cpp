#include <gtest/gtest.h>

#include "store/rules/AppStoreRules.hpp"
#include "uilogic/CanonicalRoomRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace CanonicalRoomRulesTestCases {

using namespace CanonicalRoomRules;

namespace {
std::vector<std::pair<Role, Role>> pairs(const std::vector<Fold>& folds) {
  std::vector<std::pair<Role, Role>> out;
  for (const auto& f : folds) out.emplace_back(f.from, f.to);
  return out;
}
}  // namespace

TEST(CanonicalRoomLogic, ProjectionAndTables) {
  const Point p = project(0, 0, 0, 400, 205);
  EXPECT_DOUBLE_EQ(p.x, 200);
  EXPECT_DOUBLE_EQ(p.y, 0.62 * 205);
  const Point l = project(seat(Role::L), 400, 205);
  EXPECT_NEAR(l.x, 200 + 120 * (0.08 * 0.55) + 120 * (-1.52 * 0.35), 1e-9);
  EXPECT_NEAR(l.y, 127.1 + 62 * (-1.52 * 0.5) - 62 * (0.08 * 0.12), 1e-9);
  const Point top = project(seat(Role::TL), 400, 205);
  EXPECT_NEAR(top.y, 127.1 + 62 * (-0.67 * 0.5) - 62 * (-0.37 * 0.12) - 0.34 * 205, 1e-9);
  EXPECT_EQ(seats().size(), 8u);
  EXPECT_EQ(cascade(Role::TL), (std::vector<Role>{Role::RL, Role::L, Role::C}));
  EXPECT_EQ(layoutName("discrete 7.1.4"), "7.1.4");
}

TEST(CanonicalRoomLogic, StereoDeviceMarks) {
  SpeakerDevice device;
  device.name = "Desk";
  device.chans = {ChannelState{1, RoleSet{Role::L}}, ChannelState{2, RoleSet{Role::R}}};
  const RoleSet litRoles = lit(device);
  const RoleSet covered{Role::L, Role::R, Role::C};
  EXPECT_EQ(mark(Role::L, litRoles, covered), Mark::lit);
  EXPECT_EQ(mark(Role::R, litRoles, covered), Mark::lit);
  EXPECT_EQ(mark(Role::C, litRoles, covered), Mark::coveredElsewhere);
  EXPECT_EQ(mark(Role::SUB, litRoles, covered), Mark::noCarrier);
  EXPECT_EQ(&labelColour(Mark::lit), &D::ink);
  EXPECT_EQ(&labelColour(Mark::coveredElsewhere), &D::ink2);
  EXPECT_EQ(&labelColour(Mark::noCarrier), &D::ink3);
  EXPECT_EQ(help(Mark::lit, Role::L, "Desk", false), "Desk behaves as front left (L) \u2014 tap to audition");
  EXPECT_EQ(help(Mark::coveredElsewhere, Role::C, "Desk", false), "voice (C) is covered by another speaker");
  EXPECT_EQ(help(Mark::noCarrier, Role::SUB, "Desk", false), "bass (SUB) has no carrier");
  EXPECT_EQ(help(Mark::noCarrier, Role::SUB, "Desk", true),
            "bass (SUB) has no carrier \u2014 its content folds along the dashed path");
  EXPECT_EQ(accessibleName(Role::C), "voice (C) seat");
  EXPECT_EQ(accessibleValue(Mark::coveredElsewhere), "covered elsewhere");
  EXPECT_EQ(accessibleHint(Mark::lit, true), "Auditions this role");
  EXPECT_EQ(accessibleHint(Mark::lit, false), "");
  EXPECT_EQ(legendThird(false), "no carrier");
  EXPECT_EQ(caption(true, "Desk"), "Tap a filled seat to hear that role through Desk.");
  EXPECT_EQ(caption(false, "Desk"), "The seats Desk stands in for. Start the array to audition them.");
}

TEST(CanonicalRoomLogic, FoldCurves) {
  using P = std::vector<std::pair<Role, Role>>;
  const RoleSet all{Role::L, Role::C, Role::R, Role::SUB, Role::RL, Role::RR, Role::TL, Role::TR};
  // 7.1.4 with only TL uncovered and RL covered: one curve TL → RL.
  RoleSet covered = all;
  covered.erase(Role::TL);
  EXPECT_TRUE(AppStoreRules::hasHeights(layoutName("discrete 7.1.4")));
  EXPECT_EQ(pairs(folds(covered, true, 400, 205)), (P{{Role::TL, Role::RL}}));
  // 5.1: TL and TR never curve.
  EXPECT_FALSE(AppStoreRules::hasHeights(layoutName("discrete 5.1")));
  RoleSet noHeights{Role::L, Role::C, Role::R, Role::SUB, Role::RL, Role::RR};
  EXPECT_TRUE(folds(noHeights, false, 400, 205).empty());
  // C with L uncovered and R covered curves to R.
  const auto cFolds = folds(RoleSet{Role::R, Role::SUB, Role::RL, Role::RR}, false, 400, 205);
  bool cToR = false;
  for (const auto& f : cFolds) {
    if (f.from == Role::C) cToR = f.to == Role::R;
    EXPECT_NE(f.from, Role::L);  // L's only fold, C, is uncovered: no curve
  }
  EXPECT_TRUE(cToR);
  // A seat whose cascade is all uncovered draws nothing; nothing covered, nothing drawn.
  EXPECT_TRUE(folds(RoleSet{}, true, 400, 205).empty());
  // The control point sits 14 above the higher end, half-way across.
  const Fold f = folds(covered, true, 400, 205).front();
  EXPECT_DOUBLE_EQ(f.control.x, (f.start.x + f.end.x) / 2);
  EXPECT_DOUBLE_EQ(f.control.y, std::min(f.start.y, f.end.y) - 14);
}

}  // namespace CanonicalRoomRulesTestCases
