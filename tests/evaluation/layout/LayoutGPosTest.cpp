// The pointing instrument's pure parts: targets, the fault list, the auto-placement replica and
// the rows of an empty or SUB-only room. The rendered evaluation runs in the gate and the report.
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/GoldenFixture.hpp"
#include "evaluation/layout/LayoutGPos.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "platform/ReportText.hpp"

namespace {

// Makes a device with one channel that has one role. No azimuth is set here.
LayoutDev roleDev(const std::string& uid, Role role) {
  LayoutDev d;
  d.uid = uid;
  d.chans = {{role}};
  return d;
}

std::string drawnText(const std::string& id) {
  std::string out;
  // The points are joined in the order faults() lists them, so the expected texts also pin the
  // device order.
  for (const LayoutGPos::DrawnPoint& d : LayoutGPos::faults(goldenFixture(id)).drawn) {
    if (!out.empty()) out += "; ";
    out += ReportText::format("%@ (%.2f, %.2f) → %+.1f°", d.uid, d.x, d.y, d.az);
  }
  return out;
}

TEST(LayoutGPos, TargetsAndTheirLines) {
  EXPECT_EQ(LayoutGPos::target(0), 0.0);
  // Compared as printed text because the computed angle may miss 30 by a rounding error. Beyond 45
  // the target stays at its end value, which the next two checks demand exactly.
  EXPECT_EQ(ReportText::format("%.2f", LayoutGPos::target(45)), "30.00");
  EXPECT_EQ(LayoutGPos::target(60), LayoutGPos::target(45));
  EXPECT_EQ(LayoutGPos::target(-60), LayoutGPos::target(-45));
  EXPECT_EQ(ReportText::format("%.2f", LayoutGPos::target(-60)), "-30.00");

  const std::vector<std::string> d = LayoutGPos::lines({});
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(d[1], "pan offset (°):            0      5     10     15     20     25     30     35     40     45");
  // The values follow tan(target) = tan(30°) * tan(offset): at 30 the product is 1/3, giving
  // 18.43, and at 45 it is tan(30°), giving 30.00.
  EXPECT_EQ(d[2], "target θ_t (°):         0.00   2.89   5.81   8.79  11.87  15.07  18.43  22.01  25.85  30.00");
}

TEST(LayoutGPos, DrawnPointsOfTheGoldenRooms) {
  // The angles fit a seat at (0.50, 0.68) with left positive: L lies 0.30 to the left and 0.34
  // ahead, and atan2(0.30, 0.34) is 41.4°.
  EXPECT_EQ(drawnText("F1"), "L (0.20, 0.34) → +41.4°; R (0.80, 0.34) → -41.4°");
  EXPECT_NE(drawnText("F2").find("C (0.50, 0.52) → -0.0°"), std::string::npos) << drawnText("F2");
  EXPECT_NE(drawnText("F3").find("SUB (0.74, 0.88) → -129.8°"), std::string::npos) << drawnText("F3");
  EXPECT_NE(drawnText("F4").find("RL (0.20, 0.86) → +121.0°; RR (0.80, 0.86) → -121.0°"), std::string::npos)
      << drawnText("F4");
  EXPECT_NE(drawnText("F5").find("RL (0.20, 0.86) → +121.0°; RR (0.32, 0.88) → +138.0°; TL (0.74, 0.88) → "
                                 "-129.8°; TR (0.50, 0.88) → -180.0°"),
            std::string::npos)
      << drawnText("F5");
  // Devices straight ahead print -0.0 and the box straight behind -180.0, not +180.0. The sideways
  // offset is a negative zero, and atan2 keeps its sign.
  EXPECT_EQ(drawnText("F6"), "bar (0.50, 0.42) → -0.0°; box (0.50, 0.86) → -180.0°; phone (0.50, 0.56) → -0.0°");
}

TEST(LayoutGPos, FaultListOrderAndTheLDevice) {
  const LayoutGPos::FaultList f6 = LayoutGPos::faults(goldenFixture("F6"));
  // One canonical entry, six turns of the L device, eight seat shifts and the drawn room make 16.
  // Other tests pick entries by index, so the order matters.
  ASSERT_EQ(f6.list.size(), 16u);
  const std::vector<std::string> ids = {"canonical", "bar +10°",   "bar +20°", "bar +30°",   "bar -10°", "bar -20°",
                                        "bar -30°",  "seat x+0.5", "seat x+1", "seat x-0.5", "seat x-1", "seat y+0.5",
                                        "seat y+1",  "seat y-0.5", "seat y-1", "drawn"};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(f6.list[i].id, ids[i]);
  // The bar's three lanes (L, C, R) turn together; the other devices stay.
  const auto& canon = f6.list[0].az;
  const auto& turned = f6.list[1].az;
  ASSERT_EQ(canon.size(), turned.size());
  const std::vector<Role> roles = LayoutGolden::laneRoles(goldenFixture("F6").devs);
  for (size_t i = 0; i < canon.size(); ++i) {
    // A lane without an azimuth must lack it in both lists, and only then may the loop skip it.
    ASSERT_EQ(canon[i].has_value(), turned[i].has_value());
    if (!canon[i]) continue;
    EXPECT_EQ(*turned[i] - *canon[i], i < 3 ? 10.0 : 0.0) << i;
  }
  // Seat faults: a speaker at 0 seen from a seat 1 m to the right stands at atan2(1, 2).
  const LayoutGPos::FaultList f2 = LayoutGPos::faults(goldenFixture("F2"));
  const std::vector<Role> r2 = LayoutGolden::laneRoles(goldenFixture("F2").devs);
  for (size_t i = 0; i < r2.size(); ++i)
    if (r2[i] == Role::C) {
      // Entry 8 is "seat x+1". The C lane then appears 26.57° to the left, the positive side.
      EXPECT_NEAR(*f2.list[8].az[i], std::atan2(1.0, 2.0) * 180 / 3.141592653589793, 1e-12);
    }

  // A room without an L device: the ids begin with a space and nothing moves.
  LayoutGolden::Fixture noL{"X", "no L", {roleDev("r", Role::R), roleDev("c", Role::C)}};
  const LayoutGPos::FaultList x = LayoutGPos::faults(noL);
  EXPECT_EQ(x.list[1].id, " +10°");
  EXPECT_EQ(x.list[6].id, " -30°");
  // Entries 1 to 6 are the turns. With no L device to turn, each equals the canonical room.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(x.list[size_t(i)].az, x.list[0].az);
}

TEST(LayoutGPos, SubOnlyRoomPointsNowhere) {
  LayoutGolden::Fixture subs{"S", "subs", {roleDev("s1", Role::SUB), roleDev("s2", Role::SUB)}};
  const LayoutGPos::FaultList f = LayoutGPos::faults(subs);
  std::vector<double> offs(LayoutGolden::panOffsets().begin(), LayoutGolden::panOffsets().end());
  for (const LayoutGPos::Fault& fault : f.list) {
    for (const auto& a : fault.az) EXPECT_FALSE(a.has_value()) << fault.id;
    const LayoutGPos::Row r = LayoutGPos::row(fault.id, std::vector<std::vector<double>>(10, {1.0, 1.0}), fault.az, offs);
    ASSERT_EQ(r.theta.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(r.theta[i], 0.0);
      EXPECT_EQ(r.rE[i], 0.0);
      // Without any azimuth the pointing is 0 and so is its strength, so the error is 0 minus the
      // target: -30° at an offset of 45.
      EXPECT_EQ(r.err[i], -LayoutGPos::target(offs[i]));
    }
  }
}

TEST(LayoutGPos, RowMetricsAndBurstWindows) {
  LayoutGPos::Row r;
  // A row without errors reads 0 and does not divide by its zero count. For 3 and -4 the mean
  // square is 25 / 2 = 12.5.
  EXPECT_EQ(r.rms(), 0.0);
  EXPECT_EQ(r.maxAbs(), 0.0);
  r.err = {3, -4};
  EXPECT_DOUBLE_EQ(r.rms(), std::sqrt(12.5));
  EXPECT_EQ(r.maxAbs(), 4.0);
  // A lane of ones that stops inside burst 1's window: burst 0 full, burst 1 half, the rest 0.
  const std::vector<std::vector<float>> lanes = {std::vector<float>(33600 + 10368 + 9600, 1.0f)};
  const auto g = LayoutGPos::burstGains(lanes);
  ASSERT_EQ(g.size(), 10u);
  EXPECT_DOUBLE_EQ(g[0][0], 1.0);
  EXPECT_DOUBLE_EQ(g[1][0], std::sqrt(0.5));
  EXPECT_EQ(g[2][0], 0.0);
}

TEST(LayoutGPos, AnalyticCanonicalRowsOfEveryRoom) {
  // Analytic only (no renders): every room's canonical source at 0 points straight ahead.
  std::vector<double> offs(LayoutGolden::panOffsets().begin(), LayoutGolden::panOffsets().end());
  for (const LayoutGolden::Fixture& fx : LayoutGolden::fixtures()) {
    LayoutGolden::PlanCase pc;
    pc.key = fx.id;
    pc.fixture = fx;
    const LayoutPlanSnapshot snap = LayoutGolden::planSnapshot(pc);
    std::vector<std::vector<double>> gains;
    // Gains are gathered per pan offset in the order of offs, and row() relies on the two lists
    // matching.
    for (double p : offs) gains.push_back(LayoutGPos::analyticGains(snap, p));
    const LayoutGPos::FaultList f = LayoutGPos::faults(fx);
    ASSERT_EQ(f.list.size(), 16u);
    EXPECT_EQ(f.list.front().id, "canonical");
    EXPECT_EQ(f.list.back().id, "drawn");
    const LayoutGPos::Row r = LayoutGPos::row("canonical", gains, f.list[0].az, offs);
    // Index 0 is the pan offset 0, whose target is also 0. The small tolerance absorbs rounding in
    // the sum over the lanes.
    EXPECT_LE(std::abs(r.theta[0]), 1e-9) << fx.id;
  }
}

}  // namespace
