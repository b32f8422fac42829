// The layout-renderer evaluation's decision sections against the render core's layout law.
#include <gtest/gtest.h>

#include "evaluation/TextChecks.hpp"
#include "evaluation/rendereval/LayoutRenderEvalDecisions.hpp"

namespace {

using namespace LayoutRenderEval;

// The five-device room with its C device rebuilt at angle a through dev(); the other devices keep
// their places and order.
std::vector<LayoutDev> fiveWithCentreAt(double a) {
  std::vector<LayoutDev> devs = five().devs;
  for (LayoutDev& d : devs) {
    if (d.uid == "C") d = dev("C", Role::C, a);
  }
  return devs;
}

// Returns a reference into d, so the decision must outlive its use. A caller may pass a temporary
// if it reads the field within the same expression, as the held-memory loop does. A missing uid
// throws, which fails the test with the name of the row.
const LayoutLaneRow& rowOf(const LayoutPlanDecision& d, const std::string& uid) {
  for (const LayoutLaneRow& r : d.rows)
    if (r.uid == uid) return r;
  throw std::runtime_error("no row " + uid);
}

TEST(LayoutRenderEvalDecisions, FixedRooms) {
  for (const Fix& p : pairs()) {
    // No memory is passed, so each room is judged fresh and the order of the list cannot affect
    // the result.
    const LayoutPlanDecision d = decide(p.devs);
    EXPECT_FALSE(d.status.gateOpen) << p.id;
    EXPECT_FALSE(d.status.engaged) << p.id;
  }
  EXPECT_TRUE(decide(five().devs).status.engaged);
  EXPECT_TRUE(decide(four().devs).status.engaged);
  EXPECT_FALSE(decide(three().devs).status.engaged);

  EXPECT_EQ(decisionLine("R5", five().devs),
            "R5: cover (3.000, 3.000, 4.000, 3.000, 3.000) min 3.000 · gate open · canonical no · engaged yes");

  const std::vector<Fix> list = decisionFixtures();
  // The indices below pin the order of the list as well as its contents.
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list[6].id, "T3");
  EXPECT_EQ(list[11].id, "F6d");
  EXPECT_EQ(list[12].id, "J1 joined");
  EXPECT_EQ(list[12].devs.size(), 5u);

  // In R4 the tent of L2 has 0 in the middle entry, and the 0.500 there in W is its half of the
  // phantom shared with R2. Once a centre device is present, its own row carries the full 1.000.
  const std::vector<std::string> lines = decisionLines();
  EXPECT_TRUE(lines[0].starts_with("P1: cover (2.000, 1.000, 0.000, 1.000, 2.000) min 0.000 · gate closed"));
  EXPECT_TRUE(lines[0].ends_with("  — {L −30°, R +30°} drawn at ITU"));
  // R4's inner pair carries the phantom; J1 joined retires it onto the centre device.
  EXPECT_TRUE(contains(lines, "    L2#0 φ -16.10° t -0.500 tent (0.000, 1.000, 0.000, 0.000, 0.000) → W (0.000, 1.000, 0.500, "
                              "0.000, 0.000) S0 via phantom L2#0+R2#0"));
  EXPECT_TRUE(contains(lines, "    C#0 φ +0.00° t +0.000 tent (0.000, 0.000, 1.000, 0.000, 0.000) → W (0.000, 0.000, 1.000, "
                              "0.000, 0.000) S0 via centre device"));
}

TEST(LayoutRenderEvalDecisions, DrawnCentreRule) {
  const std::vector<std::string> lines = centreRuleLines();
  // Twelve decision lines come first, then four C rows, then three on the 16:10 stage; the fixed
  // indices below rely on this order.
  ASSERT_EQ(lines.size(), 12u + 4u + 3u);
  // Fresh and held readings either side of the centre band's entry and exit.
  EXPECT_NE(lines[2].find("fresh — C a centre device"), std::string::npos);
  EXPECT_NE(lines[2].find("held after R5 with C at 0° — C a centre device"), std::string::npos);
  EXPECT_NE(lines[3].find("fresh — C full tent"), std::string::npos);
  EXPECT_NE(lines[3].find("held after R5 with C at 0° — C a centre device"), std::string::npos);
  EXPECT_NE(lines[6].find("R5, C drawn at +3.30°"), std::string::npos);
  EXPECT_NE(lines[6].find("held after R5 with C at 0° — C a centre device"), std::string::npos);
  EXPECT_NE(lines[7].find("held after R5 with C at 0° — C full tent"), std::string::npos);
  // These two rows lie either side of the fresh entry limit: at 1.65° C is a centre device with
  // full middle weight, and at 1.66° it falls back to its tent and the weight drops to 0.909.
  EXPECT_EQ(lines[12], "C row at 1.65° (fresh): W (0.000, 0.000, 1.000, 0.000, 0.000) (sum 1.000)");
  EXPECT_EQ(lines[14], "C row at 1.66° (fresh): W (0.000, 0.000, 0.909, 0.000, 0.000) (sum 0.909)");
  // The 16:10 stage scales the tangent of the angle by 10/16: atan(0.625 × tan 30°) = 19.84°, and
  // likewise 16.10° reads 10.23° and 45° reads 32.01°.
  EXPECT_TRUE(lines[16].starts_with("R5 drawn on a 16:10 stage reads {-19.84°, -10.23°, +0.00°, +10.23°, +19.84°}"));
  EXPECT_TRUE(lines[17].starts_with("R5 on a 16:10 stage, the outer pair's true angle scanned (inner pair at ±16.10° true): "
                                    "30.0° → min "));
  EXPECT_NE(lines[17].find("; 31.0° → min "), std::string::npos);
  EXPECT_EQ(lines[18], "(a drawn 45° on a 16:10 stage reads 32.01°)");

  // The held memory, step by step: a centre device stays one until |t| reaches 0.10.
  for (auto [a, fresh, held] : {std::tuple{1.65, true, true}, {1.66, false, true}, {3.30, false, true}, {3.31, false, false}}) {
    // Each angle needs new memory, primed by one decision with C at 0°; reusing it would let the
    // previous angle's outcome decide this one. At 1.66° the fresh decision has already lost the
    // centre device while the held one keeps it up to 3.30°.
    LayoutMemory memory;
    decide(five().devs, &memory);
    EXPECT_EQ(rowOf(decide(fiveWithCentreAt(a)), "C").centre, fresh) << a;
    EXPECT_EQ(rowOf(decide(fiveWithCentreAt(a), &memory), "C").centre, held) << a;
  }
}

TEST(LayoutRenderEvalDecisions, NoCentreRowNoLine) {
  const LayoutPlanDecision r4 = decide(four().devs);
  // Without a C row there is nothing to print and the result is empty, yet centreStatus still
  // reads "C full tent" for such a room.
  EXPECT_FALSE(centreRowLine(1.65, false, r4));
  EXPECT_EQ(centreStatus(r4), "C full tent, min 2.000, gate open, engaged yes");
  // A gate held open below the opening floor says so.
  LayoutMemory memory;
  decide(five().devs, &memory);
  // The room's minimum cover is 3.000, below the opening floor of 3.5 passed here, so the gate is
  // open only through the memory of the previous decision.
  const LayoutPlanDecision held = decide(five().devs, &memory, 3.5);
  EXPECT_EQ(centreStatus(held), "C a centre device, min 3.000, gate open (held), engaged yes");
}

TEST(LayoutRenderEvalDecisions, ThreeFrontRooms) {
  const std::vector<std::string> lines = threeFrontLines();
  ASSERT_EQ(lines.size(), 7u);
  // The room counts follow from the grids: 17 × 33 × 17 = 9537 here, and 31 × 31 × 31 = 29791 for
  // the 1° grid below.
  EXPECT_TRUE(lines[0].starts_with("0.25° grid, L −32…−28°, middle −4…+4°, R +28…+32°, {L, C, R}: 9537 rooms; the gate opens on "));
  EXPECT_TRUE(lines[3].starts_with("1° grid, L −45…−15°, middle −15…+15°, R +15…+45°, {L, X, R}, X an R-role device (no C): "
                                   "29791 rooms"));
  // The margin tail only where some room engaged.
  EXPECT_NE(lines[0].find("; the largest margin engaged: {"), std::string::npos);
  for (const std::string& l : lines) {
    if (l.ends_with("engaged 0")) {
      EXPECT_EQ(l.find("largest margin"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(lines[4].starts_with("gate sweep, opening threshold 1.90: {L, C, R} rooms engaged — 0.25° grid: "));
  // T3's minimum of 0.093 is far below even the lowest threshold checked here, 1.00.
  EXPECT_NE(lines[4].find("T3 min 0.093 → not engaged"), std::string::npos);
  EXPECT_TRUE(lines[6].starts_with("gate sweep, opening threshold 1.00:"));
}

}  // namespace
