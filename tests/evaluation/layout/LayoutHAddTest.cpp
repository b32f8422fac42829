// The additivity instrument: its cells, seat sum, lane slicing and windows, its verdict, and
// its tables and counters over a scripted renderer whose legs add up exactly (the phantom on
// L/R lanes only while no centre plays); one real render pair for the plan builder's mixing laws.
#include <gtest/gtest.h>

#include "evaluation/TestNaN.hpp"

#include <cmath>
#include <limits>

#include "evaluation/TextChecks.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutHAdd.hpp"

namespace {

using LayoutHAdd::Lanes;


TEST(LayoutHAdd, CellThresholds) {
  struct Case {
    double before, after;
    const char* text;
    std::optional<double> delta;
    bool gone;
  } cases[] = {
      {-69.99, -69.99, "·", std::nullopt, false}, {-69.98, -69.99, "gone", std::nullopt, true},
      {-70, -20, "new", std::nullopt, false},     {-23, -23.004, "-0.00", -0.004, false},
      {-20, -18.5, "+1.50", 1.5, false},
  };
  for (const Case& c : cases) {
    const LayoutHAdd::Cell cell = LayoutHAdd::cell(c.before, c.after);
    EXPECT_EQ(cell.text, c.text) << c.before << " " << c.after;
    EXPECT_EQ(cell.gone, c.gone);
    ASSERT_EQ(cell.delta.has_value(), c.delta.has_value());
    if (c.delta) {
      EXPECT_NEAR(*cell.delta, *c.delta, 1e-9);
    }
  }
}

TEST(LayoutHAdd, SeatDB) {
  EXPECT_EQ(LayoutHAdd::seatDB({}), -160);
  EXPECT_EQ(LayoutHAdd::seatDB({{1, 1}, {}}), -160);
  EXPECT_EQ(LayoutHAdd::seatDB({{0, 0, 0}, {0, 0, 0}}), -160);
  // The sum is sample-wise: 0.5 + 0.5 = 1 → 0 dB; opposite lanes cancel; the shorter lane rules.
  EXPECT_NEAR(LayoutHAdd::seatDB({{0.5f, -0.5f}, {0.5f, -0.5f, 9}}), 0, 1e-9);
  EXPECT_EQ(LayoutHAdd::seatDB({{0.5f}, {-0.5f}}), -160);
}

TEST(LayoutHAdd, LanesOfAndWindows) {
  auto dev = [](std::string uid, std::vector<std::vector<Role>> chans) {
    LayoutDev d;
    d.uid = std::move(uid);
    d.chans = std::move(chans);
    return d;
  };
  const std::vector<LayoutDev> devs = {dev("A", {{Role::L}}), dev("B", {{Role::L}, {Role::R}})};
  const Lanes lanes = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  EXPECT_EQ(LayoutHAdd::lanesOf(devs, "B", lanes), (Lanes{{4, 5, 6}, {7, 8, 9}}));
  EXPECT_EQ(LayoutHAdd::lanesOf(devs, "B", lanes, std::pair{1, 3}), (Lanes{{5, 6}, {8, 9}}));
  EXPECT_TRUE(LayoutHAdd::lanesOf(devs, "Z", lanes).empty());

  using W = std::array<std::pair<int, int>, 3>;
  EXPECT_EQ(LayoutHAdd::pathWindows(240000), (W{{{10304, 50304}, {90176, 130176}, {170432, 210432}}}));
  EXPECT_EQ(LayoutHAdd::pathWindows(840000), (W{{{109984, 249984}, {390048, 530048}, {670432, 810432}}}));
}

TEST(LayoutHAdd, ProgrammesTopologiesAndLegs) {
  const LayoutHAdd::Programme dlg = LayoutHAdd::programme(false), full = LayoutHAdd::programme(true);
  EXPECT_EQ(dlg.name, "dlg");
  EXPECT_EQ(dlg.input.frames(), 240000);
  EXPECT_EQ(full.name, "dlg+spsc+pan");
  EXPECT_EQ(full.input.frames(), 840000);
  ASSERT_EQ(full.input.chans.size(), 2u);
  EXPECT_EQ(full.input.chans[1][5], dlg.input.chans[1][5]);

  const auto& tops = LayoutHAdd::topologies();
  ASSERT_EQ(tops.size(), 6u);
  EXPECT_EQ(tops[2].title, "wides join as extra L/R carriers (WL [L], WR [R])");
  for (const auto& t : tops)
    for (const auto& d : t.join) EXPECT_EQ(d.tuneFLo, 30);
  // T6 carries the velvet column at both separations.
  using L = LayoutLeg;
  EXPECT_EQ(LayoutHAdd::legsOf(0, 1.0), (std::vector<L>{L::all, L::bed, L::velvet}));
  EXPECT_EQ(LayoutHAdd::legsOf(1, 1.0), (std::vector<L>{L::all, L::centre, L::phantom, L::side, L::velvet}));
  EXPECT_EQ(LayoutHAdd::legsOf(1, 0), (std::vector<L>{L::all, L::centre, L::phantom, L::side}));
}

TEST(LayoutHAdd, Verdict) {
  struct Case {
    std::array<double, 2> worst;
    int checked;
    bool pass;
  } cases[] = {{{0, 0}, 10, true}, {{1e-6, 1e-6}, 1, true}, {{0, 2e-6}, 10, false},
               {{0, 0}, 0, false}, {{kNaN, 0}, 10, false}};
  for (const Case& c : cases) EXPECT_EQ(LayoutHAdd::verdict(true, true, true, true, c.worst, c.checked), c.pass);
  EXPECT_FALSE(LayoutHAdd::verdict(false, true, true, true, {0, 0}, 4));
  EXPECT_FALSE(LayoutHAdd::verdict(true, false, true, true, {0, 0}, 4));
  EXPECT_FALSE(LayoutHAdd::verdict(true, true, false, true, {0, 0}, 4));
  EXPECT_FALSE(LayoutHAdd::verdict(true, true, true, false, {0, 0}, 4));
}

// A renderer whose legs add up exactly: L/R lanes play a side share and, while no centre plays,
// the phantom; C lanes the centre; rears the velvet bed; a failed device is silent while failed.
struct Scripted {
  int frames = 240000;
  int calls = 0;
  HarnessSelfTest::LayoutRenderResult operator()(const std::vector<LayoutDev>& devs, const LayoutInput&, double sep,
                                                 const std::set<std::string>& failed, double ambience, LayoutLeg leg,
                                                 const std::vector<HarnessSelfTest::LayoutScheduleEntry>& schedule,
                                                 bool) {
    ++calls;
    HarnessSelfTest::LayoutRenderResult r;
    for (const LayoutDev& d : devs) {
      for (const auto& roles : d.chans) {
        std::vector<float> lane(static_cast<size_t>(frames), 0.f);
        for (int i = 0; i < frames; ++i) {
          std::set<std::string> off = failed;
          for (const auto& e : schedule)
            if (i + 24768 >= e.at) off = e.failed;
          if (off.count(d.uid)) continue;
          bool centre = false;
          for (const LayoutDev& o : devs)
            centre = centre || (!off.count(o.uid) && !o.chans.empty() && o.chans[0][0] == Role::C);
          const Role role = roles[0];
          const bool front = role == Role::L || role == Role::R;
          float g = 0;
          auto add = [&](LayoutLeg part, float w) {
            if (leg == LayoutLeg::all || leg == part) g += w;
          };
          if (sep == 0 && (front || role == Role::C)) add(LayoutLeg::bed, 0.1f);
          if (sep != 0 && front) add(LayoutLeg::side, 0.05f);
          if (sep != 0 && front && !centre) add(LayoutLeg::phantom, 0.05f);
          if (sep != 0 && role == Role::C) add(LayoutLeg::centre, 0.1f);
          if (ambience > 0 && (role == Role::RL || role == Role::RR)) add(LayoutLeg::velvet, 0.05f);
          lane[size_t(i)] = g * float(std::sin(0.0654 * i));
        }
        r.lanes.push_back(std::move(lane));
      }
    }
    return r;
  }
};

LayoutHAdd::Result scriptedRun(const std::vector<std::string>& ids, Scripted& s) {
  std::vector<LayoutHAdd::Topology> tops;
  for (const auto& t : LayoutHAdd::topologies())
    for (const auto& id : ids)
      if (t.id == id) tops.push_back(t);
  LayoutHAdd::Programme p;
  p.name = "scripted";
  p.input.chans.assign(2, std::vector<float>(size_t(s.frames)));
  return LayoutHAdd::run(p, tops, true, std::ref(s));
}

// T2 at separation 1: the phantom of L and R retires (cf cells "gone", counted as declared
// retirements, never as class legs going silent); the join group and "fail C" are cf events;
// L's and R's 'all' falls count where their cf moved. No class leg falls: worst stays "none".
TEST(LayoutHAdd, DeclaredRetirementOfT2) {
  Scripted s;
  const LayoutHAdd::Result r = scriptedRun({"T2"}, s);
  EXPECT_EQ(r.cfRetired, 2);
  EXPECT_EQ(r.otherGone, 0);
  EXPECT_EQ(r.allFallsAtCf, 2);
  EXPECT_EQ(r.allFallsOther, 0);
  EXPECT_EQ(r.seatCfEvents, 2);
  EXPECT_EQ(r.worstDrop, 0);
  EXPECT_EQ(r.worstWhere, "none");
  EXPECT_EQ(r.dropsOver, 0);
  // The phantom's share moves to C whole: the seat sum holds, so no worst is taken.
  EXPECT_EQ(r.seatWorst, 0);
  EXPECT_EQ(r.seatWhere, "none");
  EXPECT_EQ(r.seatOutside, 0);
  // (base), (joined) and (joined, {X}) for X = L, R, C, once per separation.
  EXPECT_EQ(r.legSumChecked, 10);
  EXPECT_LE(r.legSumWorst[0], 1e-6);
  EXPECT_LE(r.legSumWorst[1], 1e-6);
  EXPECT_EQ(r.pathWorst, 0);
  EXPECT_TRUE(r.finite);
  // Renders: 5 configurations × (2 + 4) legs, and 3 death/heal renders per separation.
  EXPECT_EQ(r.renders, 36);
  EXPECT_EQ(s.calls, 36);
  ASSERT_EQ(r.headline.size(), 1u);
  EXPECT_EQ(r.headline[0],
            "    H-add T2: worst existing-device class-leg change +0.00 dB (none); class-leg falls > 0.5 LU: 0; cf "
            "retirements: 2; smallest limiter gain 1.000000");
  EXPECT_EQ(r.lines.back(), r.headline[0]);

  EXPECT_TRUE(contains(r.lines, "--- T2 C joins L/R (the declared cf retirement): base {L,R} → joined {L,R,C}"));
  EXPECT_TRUE(contains(r.lines, "  separation 0    event       device       all     bed"));
  EXPECT_TRUE(contains(r.lines, "  separation 1    event       device       all      sc      cf   sl/sr"));
  EXPECT_TRUE(contains(r.lines, "                 join +C     L          -6.02       ·    gone   +0.00"));
  EXPECT_TRUE(contains(r.lines, "                             R          -6.02       ·    gone   +0.00"));
  EXPECT_TRUE(contains(r.lines, "                 fail C      L          +6.02       ·     new   +0.00"));
  int cfEvents = 0, seatLines = 0;
  for (const auto& l : r.lines) {
    if (!l.starts_with("                             seat sum ")) continue;
    ++seatLines;
    cfEvents += l.find("seat sum +0.00 dB (") != std::string::npos &&
                        l.ends_with(")  cf event: inside H18's 3.5 dB")
                    ? 1
                    : 0;
  }
  EXPECT_EQ(seatLines, 8);  // a join group and three fail groups per separation
  EXPECT_EQ(cfEvents, 2);
  EXPECT_TRUE(contains(r.lines, "windows: L 0.000/0.000/0.000  R 0.000/0.000/0.000  C 0.000/0.000/0.000"));
  EXPECT_TRUE(r.lines.end()[-2].starts_with("C summary: worst existing-device class-leg change (bed, sc, sl/sr, "
                                            "velvet) +0.00 dB (none); class-leg falls > 0.5 LU: 0; class legs going "
                                            "silent: 0; cf cells retired (declared): 2;"));
  EXPECT_TRUE(r.lines.end()[-2].ends_with("over 10 configurations; smallest limiter gain 1.000000; buildRenderPlan "
                                          "additive: true"));
}

// T6: the velvet column at both separations; its legs add up with velvet among them.
TEST(LayoutHAdd, VelvetColumnOfT6) {
  Scripted s;
  const LayoutHAdd::Result r = scriptedRun({"T6"}, s);
  EXPECT_TRUE(contains(r.lines, "--- T6 rears join with the velvet bed on (ambience 1.0): base {L,R,C} → joined "
                                "{L,R,C,RL,RR}, ambience 1.0"));
  EXPECT_TRUE(contains(r.lines, "  separation 0    event       device       all     bed  velvet"));
  EXPECT_TRUE(contains(r.lines, "  separation 1    event       device       all      sc      cf   sl/sr  velvet"));
  EXPECT_LE(r.legSumWorst[0], 1e-6);
  EXPECT_EQ(r.seatCfEvents, 1);  // C failing at separation 1 engages the phantom on L and R
  EXPECT_EQ(r.cfRetired, 0);
}

// A death/heal path that does not come back shows as an infinite path figure.
TEST(LayoutHAdd, PathThatNeverHealsIsInfinite) {
  Scripted s;
  auto stuck = [&s](const std::vector<LayoutDev>& devs, const LayoutInput& in, double sep,
                    const std::set<std::string>& failed, double amb, LayoutLeg leg,
                    std::vector<HarnessSelfTest::LayoutScheduleEntry> schedule, bool add) {
    if (!schedule.empty()) schedule.pop_back();  // never healed
    return s(devs, in, sep, failed, amb, leg, schedule, add);
  };
  std::vector<LayoutHAdd::Topology> tops = {LayoutHAdd::topologies()[1]};
  LayoutHAdd::Programme p;
  p.input.chans.assign(2, std::vector<float>(size_t(s.frames)));
  const LayoutHAdd::Result r = LayoutHAdd::run(p, tops, false, stuck);
  EXPECT_TRUE(std::isinf(r.pathWorst));
  EXPECT_TRUE(contains(r.lines, "L 0.000/0.000/inf"));
  EXPECT_TRUE(r.lines.end()[-2].ends_with("buildRenderPlan additive: false (NEGATIVE CONTROL)"));
}

// The harness case's detail and table over a finished run.
TEST(LayoutHAdd, CaseDetail) {
  Scripted s;
  const LayoutHAdd::Result r = scriptedRun({"T2"}, s);
  const LayoutHAdd::Case c = LayoutHAdd::caseOf(r, true, true, false);
  EXPECT_FALSE(c.pass);
  EXPECT_EQ(c.table, r.headline);
  EXPECT_TRUE(c.detail.starts_with("deterministic (T2 joined, sep 1, legs all and cf, two renders bit-identical): "
                                   "yes; finite over 36 renders: yes; H17 PASS, H18 FAIL. PRINTED (programme "
                                   "scripted, 5 s; LAYOUT_EVAL C runs dlg+spsc+pan): worst existing-device class-leg "
                                   "change +0.00 dB (none); class-leg falls > 0.5 LU: 0; cf retirements (declared): "
                                   "2; 'all' falls > 0.5 LU where the device's cf moved: 2, elsewhere: 0;"))
      << c.detail;
  EXPECT_TRUE(c.detail.ends_with("over 10 configurations (≤ 1e-6: yes); smallest limiter gain 1.000000")) << c.detail;
  EXPECT_TRUE(LayoutHAdd::caseOf(r, true, true, true).pass);
}

}  // namespace
