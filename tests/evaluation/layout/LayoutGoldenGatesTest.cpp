// The golden gates themselves. G-ID runs in the suite; G-REG renders the 90 golden cases twice
// (over a minute), so it is disabled here: CI runs it as H65 of the HARNESS_TEST mode
// (launch.harness_test, Golden configuration), and by hand it runs with
// evaluation_tests --gtest_also_run_disabled_tests --gtest_filter='LayoutGoldenGates.DISABLED_*'.
#include <gtest/gtest.h>

#include <chrono>

#include "evaluation/layout/LayoutGPos.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutHAdd.hpp"
#include "evaluation/rendereval/LayoutRenderEvalGates.hpp"

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

TEST(LayoutGoldenGates, PlanHarnessCase) {
  const auto t0 = std::chrono::steady_clock::now();
  const LayoutGolden::PlanGate gate = LayoutGolden::planHarnessCase();
  RecordProperty("seconds", std::to_string(seconds(t0)));
  EXPECT_TRUE(gate.pass) << gate.detail;
  EXPECT_TRUE(gate.detail.starts_with("30/30 plans")) << gate.detail;
  std::printf("%s\n(%.1f s)\n", gate.detail.c_str(), seconds(t0));
}

// A recorded map missing its first key names that key first.
TEST(LayoutGoldenGates, PlanGateNamesTheFirstMissingKey) {
  auto map = LayoutGolden::recordedPlanMap(false);
  map.erase("F1|tap2|s05");
  const LayoutGolden::PlanGate gate =
      LayoutGolden::planGate(map, "p", LayoutGolden::recordedPlanMap(true), "q");
  EXPECT_FALSE(gate.pass);
  EXPECT_TRUE(gate.detail.starts_with("29/30 plans")) << gate.detail;
  EXPECT_NE(gate.detail.find("29 recorded, by p"), std::string::npos);
  EXPECT_TRUE(gate.detail.ends_with("; first mismatch F1|tap2|s05")) << gate.detail;
}

TEST(LayoutGoldenGates, DISABLED_HarnessCase) {
  const auto t0 = std::chrono::steady_clock::now();
  const LayoutGolden::H65 gate = LayoutGolden::harnessCase();
  EXPECT_TRUE(gate.pass) << gate.detail;
  EXPECT_TRUE(gate.detail.starts_with("420/420 lanes")) << gate.detail;
  ASSERT_TRUE(LayoutGolden::lastRun());
  EXPECT_EQ(LayoutGolden::lastRun()->size(), 90u);
  std::printf("%s\n(%.1f s)\n", gate.detail.c_str(), seconds(t0));
  for (const std::string& line : gate.table) std::printf("%s\n", line.c_str());
}

// The layout renderer's harness case: G-ID and G-REG with the switch on (the switch-off golden
// run rendered first, as the self-test's G-REG gate leaves it) and the report sections' pass
// rules. By hand (without a kept golden run it renders the goldens itself); CI runs it as H71 of
// the HARNESS_TEST mode, after H65.
TEST(LayoutGoldenGates, DISABLED_RenderEvalHarnessCase) {
  const auto t0 = std::chrono::steady_clock::now();
  const LayoutRenderEval::GateResult gate = LayoutRenderEval::harnessCase();
  EXPECT_TRUE(gate.pass) << gate.detail;
  EXPECT_TRUE(gate.detail.starts_with(
      "G-ID switch on, canonical fixtures: 35/35 plans equal the recorded fingerprints (full field set 35/35, "
      "pre-part-2 field set 35/35; not engaged 35/35;"))
      << gate.detail;
  EXPECT_NE(gate.detail.find("drawn within 2° of ITU 15/15 plans"), std::string::npos);
  EXPECT_NE(gate.detail.find("G-REG switch on: 420/420 golden lanes bit for bit"), std::string::npos);
  EXPECT_NE(gate.detail.find("drawn canonical rooms 60/60 lanes equal their twins' goldens, no plan engaged: yes"),
            std::string::npos);
  std::printf("%s\n", gate.detail.c_str());
  for (const std::string& line : gate.table) std::printf("%s\n", line.c_str());
  std::printf("(%.1f s)\n", seconds(t0));
}

// G-POS/G-DIR: two evaluations (18 pan renders each, no golden run cached here) and one fresh
// render of F1's pan at separation 0.5; the figures are printed, only identity, determinism,
// cache and finiteness gate.
TEST(LayoutGoldenGates, PointingHarnessCase) {
  const auto t0 = std::chrono::steady_clock::now();
  const LayoutGPos::Case gate = LayoutGPos::harnessCase();
  RecordProperty("seconds", std::to_string(seconds(t0)));
  EXPECT_TRUE(gate.pass) << gate.detail;
  EXPECT_EQ(gate.table.size(), 6u);
  std::printf("%s\n", gate.detail.c_str());
  for (const std::string& line : gate.table) std::printf("%s\n", line.c_str());
  std::printf("(%.1f s)\n", seconds(t0));
}

// H-add over dlg with the additive law: deterministic, finite, legs summing to the whole at both
// separations. The self-test passes its own H17 and H18 verdicts; here both are taken as passed.
TEST(LayoutGoldenGates, HAddHarnessCase) {
  const auto t0 = std::chrono::steady_clock::now();
  const LayoutHAdd::Case gate = LayoutHAdd::harnessCase(true, true);
  RecordProperty("seconds", std::to_string(seconds(t0)));
  EXPECT_TRUE(gate.pass) << gate.detail;
  EXPECT_TRUE(gate.detail.starts_with("deterministic (T2 joined, sep 1, legs all and cf, two renders bit-identical): "
                                      "yes; finite over "))
      << gate.detail;
  EXPECT_EQ(gate.table.size(), 6u);
  std::printf("%s\n", gate.detail.c_str());
  for (const std::string& line : gate.table) std::printf("%s\n", line.c_str());
  std::printf("(%.1f s)\n", seconds(t0));
}

// The negative control: under the shared law (1/N per carrier) an existing device's class legs
// fall when carriers of its role join. Golden configuration only (see the CMake entry).
TEST(LayoutGoldenGates, DISABLED_HAddNegativeControlFalls) {
  const auto t0 = std::chrono::steady_clock::now();
  const LayoutHAdd::Result r = LayoutHAdd::run(false, false);
  EXPECT_GT(r.dropsOver, 0);
  EXPECT_LT(r.worstDrop, -0.5);
  EXPECT_TRUE(r.finite);
  EXPECT_TRUE(r.lines.end()[-7].ends_with("buildRenderPlan additive: false (NEGATIVE CONTROL)")) << r.lines.end()[-7];
  for (const std::string& line : r.lines) std::printf("%s\n", line.c_str());
  std::printf("(%.1f s)\n", seconds(t0));
}

}  // namespace
