// The delegated cases fail when their subject breaks: the plan-fingerprint case (H66) against
// a record whose plan differs from what the plan builder makes of that case.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "evaluation/layout/LayoutGoldenPlans.hpp"

// One recorded plan line changed in a single figure: the builder's plan no longer matches it,
// and the gate counts it out and names it first.
TEST(HarnessDelegatedChecks, PlanFingerprintFailsOnAPlanThatDiffersFromItsRecord) {
  auto map = LayoutGolden::recordedPlanMap(false);
  ASSERT_FALSE(map.empty());
  auto& [key, line] = *map.begin();
  const auto digit = line.find_last_of("0123456789");
  ASSERT_NE(digit, std::string::npos);
  line[digit] = line[digit] == '9' ? '8' : char(line[digit] + 1);
  const LayoutGolden::PlanGate gate =
      LayoutGolden::planGate(map, "p", LayoutGolden::recordedPlanMap(true), "q");
  EXPECT_FALSE(gate.pass);
  EXPECT_TRUE(gate.detail.starts_with("29/30 plans")) << gate.detail;
  EXPECT_NE(gate.detail.find("30 recorded, by p"), std::string::npos) << gate.detail;
  EXPECT_TRUE(gate.detail.ends_with("; first mismatch " + key)) << gate.detail;
}
