// The diffuse stage's harness gate, one full run (several minutes of golden renders): CI runs it
// as H72 of the HARNESS_TEST mode (launch.harness_test, Golden configuration); by hand,
// evaluation_tests --gtest_also_run_disabled_tests --gtest_filter='DiffuseGate.DISABLED_*'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "evaluation/TextChecks.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"

namespace {

TEST(DiffuseGate, DISABLED_HarnessCase) {
  // A developer's shell must not turn the allocation assertion off.
  unsetenv("DRC_DEBUG");
  const DiffuseEval::Gate g = DiffuseEval::harnessCase();
  EXPECT_TRUE(g.pass) << g.detail;
  EXPECT_EQ(g.detail.rfind(
                "G-ID switch on, canonical fixtures (the plan never reads the front end's step-5 bits): 35/35 plans "
                "equal the recorded fingerprints (full 35/35, pre-part-2 35/35, not engaged 35/35), drawn within 2° "
                "15/15; G-REG with every step-5 bit on: switch off 420/420, switch on 420/420 golden lanes bit for bit, "
                "drawn canonical rooms 60/60, no plan engaged: yes; ",
                0),
            0u)
      << g.detail;
  EXPECT_FALSE(contains(g.detail, "first mismatch")) << g.detail;

  // The allocation part, asserted in a normal build (the interposer is linked).
  const std::smatch control = [&] {
    std::smatch m;
    std::regex_search(g.detail, m, std::regex("positive control ([0-9]+) allocation\\(s\\)"));
    return m;
  }();
  ASSERT_FALSE(control.empty()) << g.detail;
  EXPECT_GE(std::stoi(control[1]), 1);
  for (const char* arm : {"switch off ", "; part 2 engaged (R5) ", "; step 5 engaged (R5, every bit) ",
                          "; R5c with the pair allpass ", "; J4+ with the floor forced on ",
                          "; no device at all (the front end and the bus alone) ", "; one two-lane device "}) {
    EXPECT_TRUE(contains(g.detail, std::string(arm) + "0 allocations, 0 frees in 162 calls")) << arm;
  }
  EXPECT_TRUE(contains(g.detail, "ExtractionBus.process 0 allocations in 100 calls")) << g.detail;
  EXPECT_TRUE(contains(g.detail, "(the bus inside it) 0 allocations in 100 calls")) << g.detail;
  EXPECT_TRUE(contains(g.detail, "DRC_DEBUG unset (the app's configuration)")) << g.detail;
  EXPECT_TRUE(contains(g.detail, " (asserted: zero allocations and frees in every arm). PRINTED: ")) << g.detail;
  EXPECT_TRUE(g.table.empty()) << g.table.front();
}

}  // namespace
