/*
 * Runs the crossfade harness once and checks both its report text and its verdict. The resulting
 * Gate sits in a function-local static, so the first test to ask for it triggers the run and
 * prints the report, and the other reads the same object. One test pins the wording, the table
 * and, where the allocator hook is registered, the allocation counts; the other looks at the
 * verdict. Neither test needs the other to have run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "evaluation/TextChecks.hpp"
#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "render/LayoutMallocProbe.hpp"

namespace {

using namespace CrossfadeEval;

// One run of the gate, shared by the checks below.
const Gate& gateRun() {
  static const Gate g = [] {
    const auto t0 = std::chrono::steady_clock::now();
    Gate r = harnessCase();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("crossfade gate: %s in %.1f s\n%s\n", r.pass ? "pass" : "FAIL", s, r.detail.c_str());
    for (const std::string& l : r.table) std::printf("%s\n", l.c_str());
    return r;
  }();
  return g;
}

TEST(CrossfadeGate, DetailAndTable) {
  const Gate& g = gateRun();
  const std::string& d = g.detail;
  // The figures in this sentence depend on each other: 135 × 256 = 34560 samples, and 34560 /
  // 48000 = 0.720 s.
  EXPECT_TRUE(d.starts_with("the glide: e linear over N = 34560 samples (135 hops × 256, the bus's sector fade; 0.720 s "
                            "at 48 kHz), one constant for engage and disengage; "));
  EXPECT_TRUE(contains(d, "against the engaged plan: bit for bit in 8/8")) << d;
  EXPECT_TRUE(contains(d, "worst 0.00e+00 over every lane (≤ 1e-6)")) << d;
  EXPECT_TRUE(contains(d, "the engaged plan ≠ shipped in every case: yes; the pinned calls ramping and the engaged "
                          "plan at e = 1 through every window: yes; "))
      << d;

  // The table: eight pin lines ending "yes", then the nine case headers.
  ASSERT_GE(g.table.size(), 17u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(g.table[i].starts_with("    ")) << g.table[i];
    EXPECT_TRUE(g.table[i].ends_with(": yes")) << g.table[i];
  }
  int headers = 0;
  // Counts headers instead of indexing them, because other rows may stand between them.
  for (std::size_t i = 8; i < g.table.size(); ++i)
    if (g.table[i].starts_with("    Z") && contains(g.table[i], ": window delivered ")) ++headers;
  EXPECT_EQ(headers, 9);

  if (!LayoutMallocProbe::control().hooked) {
    EXPECT_TRUE(contains(d, "the malloc_logger hook did NOT register (positive control 0): NOT ASSERTED; "));
    // The skip ends the test here, after the text and table checks have already run.
    GTEST_SKIP() << "no allocator hook in this build: allocations not asserted";
  }
  const std::size_t at = d.find("allocation in the callback (the malloc_logger hook, this thread; positive control ");
  ASSERT_NE(at, std::string::npos) << d;
  const std::size_t end = d.find(" (asserted: zero in every arm). ", at);
  ASSERT_NE(end, std::string::npos) << d;
  const std::string arms = d.substr(at, end - at);
  // An arm reporting any allocation or free fails to match, so it shows up as a count below 7; the
  // captured call count must be at least 1, or its zeros would prove nothing.
  const std::regex arm(R"(: 0 allocations, 0 frees in ([0-9]+) calls)");
  int count = 0;
  for (auto it = std::sregex_iterator(arms.begin(), arms.end(), arm); it != std::sregex_iterator(); ++it, ++count)
    EXPECT_GE(std::stoi((*it)[1]), 1) << it->str();
  EXPECT_EQ(count, 7) << arms;
}

// The gate's verdict: every transition within its floors and every check of the glide held.
TEST(CrossfadeGate, Passes) {
  const Gate& g = gateRun();
  EXPECT_TRUE(g.pass) << g.detail;
  EXPECT_TRUE(contains(g.detail, "9/9 transitions")) << g.detail;
  for (const std::string& l : g.table) EXPECT_FALSE(contains(l, "FAIL")) << l;
}

}  // namespace
