#include "render/LayoutDecision.hpp"

#include <gtest/gtest.h>

#include "LayoutFixtures.hpp"

using namespace layout_fixtures;

TEST(layout_decision, FixtureRoomsEngageOnlyWhereTheGateOpensOffCanonical) {
  struct Case {
    const char* id;
    std::vector<Dev> devs;
    bool engaged;
  };
  const std::vector<Case> cases = {
      {"R5", r5(), true},
      {"R4", r4(), true},
      {"T3", t3(), false},
      {"P1", {{"L", {{Role::L}}, -30}, {"R", {{Role::R}}, 30}}, false},
      {"P2", {{"L", {{Role::L}}, -40}, {"R", {{Role::R}}, 40}}, false},
      {"P3", {{"L", {{Role::L}}, -20}, {"R", {{Role::R}}, 20}}, false},
      {"P4", {{"L", {{Role::L}}, -30}, {"R", {{Role::R}}, 45}}, false},
      {"P5", {{"L", {{Role::L}}, -30}, {"C", {{Role::C}}, 0}}, false},
      {"P6", {{"S", {{Role::L}, {Role::R}}, 0}}, false},
      // The canonical three: its C is a centre device, so the ±16.10° directions are half
      // covered; canonical besides.
      {"LCR", {{"L", {{Role::L}}, -30}, {"C", {{Role::C}}, 0}, {"R", {{Role::R}}, 30}}, false},
  };
  for (const Case& c : cases) {
    const LayoutPlanDecision d = fresh(c.devs);
    EXPECT_EQ(d.engaged, c.engaged) << c.id << " coverMin " << d.status.coverMin;
    EXPECT_EQ(d.status.engaged, d.engaged) << c.id;
    ASSERT_EQ(d.status.cover.size(), 5u) << c.id;
  }
  const LayoutPlanDecision lcr = fresh(cases.back().devs);
  EXPECT_FALSE(lcr.status.gateOpen);
  EXPECT_TRUE(lcr.status.canonical);
  // Canonical rooms play their role map even with the gate open (no C: a full tent at 0°).
  const LayoutPlanDecision lxr =
      fresh({{"L", {{Role::L}}, -30}, {"X", {{Role::R}}, 0}, {"R", {{Role::R}}, 30}});
  EXPECT_TRUE(lxr.status.gateOpen);
  EXPECT_TRUE(lxr.status.canonical);
  EXPECT_FALSE(lxr.engaged);
  // T3's smallest coverage: the ±16.10° directions, half covered by C and a little by L/R.
  EXPECT_LT(fresh(t3()).status.coverMin, 1.7);
  // Forced, T3 engages regardless of the gate.
  EXPECT_TRUE(fresh(t3(), true).engaged);
}

// R4 with the inner pair at ±t: the centre direction's coverage is 4(1 - t), the smallest.
TEST(layout_decision, GateOpensAt1_9AndOnceOpenClosesBelow1_7) {
  auto room = [](double t) {
    const double a = degOfT(t);
    return std::vector<Dev>{{"L", {{Role::L}}, -30}, {"L2", {{Role::L}}, -a}, {"R2", {{Role::R}}, a},
                            {"R", {{Role::R}}, 30}};
  };
  struct Case {
    double t;
    bool freshOpen, heldOpen;
  };
  // cover 1.96, 1.88, 1.72, 1.68
  for (const Case& c : {Case{0.51, true, true}, Case{0.53, false, true}, Case{0.57, false, true},
                        Case{0.58, false, false}}) {
    const LayoutPlanDecision f = fresh(room(c.t));
    EXPECT_NEAR(f.status.coverMin, 4 * (1 - c.t), 1e-9);
    EXPECT_EQ(f.status.gateOpen, c.freshOpen) << c.t;
    EXPECT_FALSE(f.status.gateHeld);
    const LayoutPlanDecision h = heldAfter(room(0.5), room(c.t));
    EXPECT_EQ(h.status.gateOpen, c.heldOpen) << c.t;
    EXPECT_EQ(h.status.gateHeld, c.heldOpen && !c.freshOpen) << c.t;
  }
}

TEST(layout_decision, CentreBandEntersAt0_05AndLeavesAt0_10) {
  struct Case {
    double deg;
    bool freshCentre, heldCentre;
  };
  for (const Case& c : {Case{1.0, true, true}, Case{1.65, true, true}, Case{1.66, false, true},
                        Case{3.30, false, true}, Case{3.31, false, false}, Case{5.0, false, false}}) {
    const LayoutPlanDecision f = fresh(r5(c.deg));
    const LayoutPlanDecision h = heldAfter(r5(0), r5(c.deg));
    ASSERT_TRUE(row(f, "C") && row(h, "C"));
    EXPECT_EQ(row(f, "C")->centre, c.freshCentre) << c.deg;
    EXPECT_EQ(row(h, "C")->centre, c.heldCentre) << c.deg;
    // A centre device takes the centre direction only; a full tent shares its neighbours'.
    const auto& w = row(h, "C")->w;
    if (c.heldCentre) {
      EXPECT_EQ(w, (std::vector<double>{0, 0, 1, 0, 0})) << c.deg;
    } else {
      EXPECT_LT(w[2], 1.0) << c.deg;
      EXPECT_GT(row(h, "L2")->w[2], 0.0) << c.deg;
    }
  }
}

TEST(layout_decision, CanonicalWithin2DegreesAndHeldUpTo3) {
  auto room = [](double r) {
    return std::vector<Dev>{{"L", {{Role::L}}, -30}, {"C", {{Role::C}}, 0}, {"R", {{Role::R}}, r}};
  };
  struct Case {
    double r;
    bool freshCanonical, heldCanonical;
  };
  for (const Case& c : {Case{32.0, true, true}, Case{32.1, false, true}, Case{33.0, false, true},
                        Case{33.1, false, false}}) {
    const LayoutPlanDecision f = fresh(room(c.r));
    const LayoutPlanDecision h = heldAfter(room(30), room(c.r));
    EXPECT_EQ(f.status.canonical, c.freshCanonical) << c.r;
    EXPECT_FALSE(f.status.canonicalHeld) << c.r;
    EXPECT_EQ(h.status.canonical, c.heldCanonical) << c.r;
    EXPECT_EQ(h.status.canonicalHeld, c.heldCanonical && !c.freshCanonical) << c.r;
  }
}

TEST(layout_decision, EveryDirectionIsSharedOutWhole) {
  for (const auto& devs : {r5(), r4(), r5(2.5), t3()}) {
    const LayoutPlanDecision d = fresh(devs);
    for (int k = 0; k < 5; ++k) {
      double sum = 0;
      for (const auto& r : d.rows) sum += r.w[size_t(k)];
      EXPECT_NEAR(sum, 1.0, 1e-12) << k;
    }
  }
  // R4 has no C: the inner pair carries the centre direction as a phantom, half each.
  const LayoutPlanDecision d = fresh(r4());
  EXPECT_DOUBLE_EQ(row(d, "L2")->w[2], 0.5);
  EXPECT_DOUBLE_EQ(row(d, "R2")->w[2], 0.5);
  EXPECT_EQ(row(d, "L")->w, (std::vector<double>{1, 0, 0, 0, 0}));
  EXPECT_NE(row(d, "L2")->s0.find("phantom"), std::string::npos);
}

TEST(layout_decision, CloseLanesOfDifferentDevicesAlternatePairGainsLeftFirst) {
  const std::vector<Dev> devs = {{"A", {{Role::L}}, -5},
                                 {"B", {{Role::C}}, 0},
                                 {"C", {{Role::R}}, 4},
                                 {"D", {{Role::R}}, 30},
                                 {"E", {{Role::L}}, -30},
                                 {"F", {{Role::L}}, -20.01},  // 9.99° from E
                                 {"S", {{Role::L}, {Role::R}}, 45}};  // one device: never a pair
  const LayoutPlanDecision d = fresh(devs);
  EXPECT_EQ(row(d, "E")->pairG, 0.4f);
  EXPECT_EQ(row(d, "F")->pairG, -0.4f);
  EXPECT_EQ(row(d, "A")->pairG, 0.4f);
  EXPECT_EQ(row(d, "B")->pairG, -0.4f);
  EXPECT_EQ(row(d, "C")->pairG, 0.4f);
  EXPECT_EQ(row(d, "D")->pairG, 0.f);
  for (const auto& r : d.rows) {
    if (r.uid == "S") {
      EXPECT_EQ(r.pairG, 0.f);
    }
  }
  // Exactly 10° apart is outside the trigger.
  const LayoutPlanDecision ten = fresh({{"E", {{Role::L}}, -30}, {"F", {{Role::L}}, -20}});
  EXPECT_EQ(row(ten, "E")->pairG, 0.f);
}

TEST(layout_decision, MemoryIsReadAndLeftUpdatedAndFailedDevicesDoNotSound) {
  LayoutMemory m;
  EXPECT_TRUE(m.fresh);
  layoutDecide(stateOf(r5()), {}, true, false, &m, 1.9);
  EXPECT_FALSE(m.fresh);
  EXPECT_TRUE(m.gateOpen);
  EXPECT_FALSE(m.canonical);
  EXPECT_EQ(m.centre, (std::set<std::string>{"C"}));
  m.reset();
  EXPECT_TRUE(m.fresh);
  EXPECT_TRUE(m.centre.empty());

  // Without a memory the decision depends on its arguments only.
  EXPECT_EQ(fresh(r5(2)).status, fresh(r5(2)).status);

  const LayoutPlanDecision d = layoutDecide(stateOf(r5()), {"C"}, false, false, nullptr, 1.9);
  EXPECT_FALSE(d.status.additive);
  EXPECT_FALSE(d.engaged);  // the shared mixing law keeps the role map
  EXPECT_TRUE(layoutDecide(stateOf(r5()), {}, false, true, nullptr, 1.9).engaged);  // unless forced
  EXPECT_FALSE(layoutDecide(stateOf(r5()), {}, false, false, nullptr, 1.9).engaged);
  EXPECT_FALSE(row(d, "C")->sounding);
  EXPECT_EQ(row(d, "C")->w, (std::vector<double>(5, 0.0)));
  // With C gone the inner pair carries the centre as a phantom.
  EXPECT_DOUBLE_EQ(row(d, "L2")->w[2], 0.5);
  // Role azimuths stand in for undrawn devices; rears are not front lanes.
  const LayoutPlanDecision rear =
      fresh({{"L", {{Role::L}}, std::nullopt}, {"box", {{Role::RL}, {Role::RR}}, std::nullopt}});
  EXPECT_EQ(rear.rows.size(), 1u);
  EXPECT_EQ(rear.status.devices.at("box").source, "role");
  EXPECT_EQ(rear.status.devices.at("box").azimuthDeg.at(1), 110.0);
}
