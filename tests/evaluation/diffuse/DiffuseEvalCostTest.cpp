// The diffuse instrument's section I (cost and allocation), the gate's allocation rule and
// section A's printed table.
#include <gtest/gtest.h>

#include <regex>

#include "evaluation/TextChecks.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/layout/LayoutAllocSites.hpp"
#include "support/AllocationProbeGuard.hpp"

namespace {

// Of 300 calls only the last 100 are counted, which leaves the first 200 out of the figures. The
// call counts are checked beside the allocation counts because zero allocations over zero calls
// would prove nothing.
TEST(DiffuseEval, AllocSitesCountTheLastCalls) {
  REQUIRE_ALLOCATION_PROBE();
  const HarnessSelfTest::LayoutAllocSites s = HarnessSelfTest::layoutAllocSites(300, 100);
  EXPECT_EQ(s.busCalls, 100);
  EXPECT_EQ(s.frontCalls, 100);
  EXPECT_EQ(s.busAllocs, 0);
  EXPECT_EQ(s.frontAllocs, 0);
}

// A record as a working probe over an allocation-free path leaves it.
DiffuseEval::Alloc clean() {
  DiffuseEval::Alloc a;
  a.hooked = true;
  a.control = 1;
  // The pointers refer to the arms inside a, so the loop fills the record itself. Only calls is
  // set; the allocation and free counts keep their initial zeros, which allZero() relies on.
  for (DiffuseEval::Alloc::Arm* arm : {&a.engaged, &a.part2, &a.off, &a.pair, &a.floor, &a.none, &a.one}) {
    arm->calls = 162;
  }
  a.bus = {100, 0};
  a.front = {100, 0};
  a.envCount = 12;
  // Built last because the text is formatted from the fields above. A test that changes a field
  // and then checks the text has to call allocLine again, since allocRule quotes the stored line.
  a.line = DiffuseEval::allocLine(a);
  return a;
}

TEST(DiffuseEval, AllocLineAndTheGatesRule) {
  // The record is changed step by step through three situations: asserted, printed because of
  // DRC_DEBUG, and printed because there is no hook. In the last two pass stays true whatever the
  // counts are.
  DiffuseEval::Alloc a = clean();
  EXPECT_TRUE(a.allZero());
  EXPECT_EQ(a.line.rfind("the hook (libmalloc's malloc_logger, this thread only) sees allocations: positive control 1 "
                         "allocation(s) from one array built inside the armed window. This process's environment holds "
                         "12 variables; DRC_DEBUG unset (the app's configuration). renderPlanBuffers, the calls from "
                         "block 260: switch off 0 allocations, 0 frees in 162 calls; part 2 engaged (R5) ",
                         0),
            0u)
      << a.line;
  EXPECT_TRUE(contains(a.line, "; a bare ExtractionBus.process 0 allocations in 100 calls; RenderFrontEnd.processTap"));
  DiffuseEval::AllocRule r = DiffuseEval::allocRule(a);
  EXPECT_TRUE(r.asserted);
  EXPECT_TRUE(r.pass);
  EXPECT_EQ(r.text, "allocation in the callback: " + a.line + " (asserted: zero allocations and frees in every arm)");

  // One allocation in one arm fails the asserted gate; so does an arm that counted no call.
  a.floor.allocs = 1;
  EXPECT_FALSE(a.allZero());
  EXPECT_FALSE(DiffuseEval::allocRule(a).pass);
  // Restored so that the next failure can come only from the arm without calls.
  a.floor.allocs = 0;
  a.front.calls = 0;
  EXPECT_FALSE(DiffuseEval::allocRule(a).pass);

  // DRC_DEBUG present: printed, not asserted, not failing.
  a = clean();
  // Three frees would fail an asserted gate, so the pass below shows that drcDebug really switches
  // the assertion off.
  a.none.frees = 3;
  a.drcDebug = true;
  a.line = DiffuseEval::allocLine(a);
  EXPECT_TRUE(contains(a.line, "DRC_DEBUG IS SET — the leveler's debug print allocates on the IO thread by design: NOT "
                               "ASSERTED. "));
  r = DiffuseEval::allocRule(a);
  EXPECT_FALSE(r.asserted);
  EXPECT_TRUE(r.pass);
  EXPECT_EQ(r.text, "allocation in the callback: " + a.line + " (NOT ASSERTED)");

  // No hook: the NOT-registered wording, nothing asserted.
  a = DiffuseEval::Alloc{};
  // The default record has no allocations but no calls either, so allZero() is false and the rule
  // passes only because nothing is asserted.
  a.line = DiffuseEval::allocLine(a);
  EXPECT_EQ(a.line.rfind("the malloc_logger hook did NOT register in this process (positive control 0): NOT ASSERTED, "
                         "allocation-free rests on inspection alone. ",
                         0),
            0u);
  EXPECT_FALSE(a.allZero());
  EXPECT_FALSE(DiffuseEval::allocRule(a).asserted);
  EXPECT_TRUE(DiffuseEval::allocRule(a).pass);
}

// With a single trial the three figures of each spread come from the same measurement and must
// print alike, which tests the line's form without depending on the machine's speed. The 10.67 ms
// is 512 frames at 48 kHz.
TEST(DiffuseEval, CostOneTrial) {
  const std::vector<std::string> lines = DiffuseEval::costLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.rfind("R5, sep 1, 512-frame calls (10.67 ms of audio each), ", 0), 0u);
  EXPECT_TRUE(contains(l, ", 1 alternating trials, ")) << l;
  // Matches three one-decimal numbers joined by " / " and captures each, so they are compared as
  // printed text.
  const std::regex spread(R"(([0-9]+\.[0-9]) / ([0-9]+\.[0-9]) / ([0-9]+\.[0-9]))");
  int n = 0;
  for (auto it = std::sregex_iterator(l.begin(), l.end(), spread); it != std::sregex_iterator(); ++it, ++n) {
    EXPECT_EQ((*it)[1], (*it)[2]) << it->str();
    EXPECT_EQ((*it)[2], (*it)[3]) << it->str();
  }
  // Without this count a line holding no spread at all would pass, as the loop would never run.
  EXPECT_EQ(n, 5) << l;
  EXPECT_TRUE(contains(l, "Decorrelators run: R5 ")) << l;
}

TEST(DiffuseEval, FilterTableLines) {
  // With no rows only the closing line remains, and its last tap is -1, one below a length of
  // zero.
  const std::vector<std::string> none = DiffuseEval::filterTableLines({});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(contains(none[0], "(last tap at sample -1)")) << none[0];

  // A device line wherever the uid changes from the previous row, so only adjacent rows group.
  std::vector<DiffuseEval::FilterRow> rows(4);
  // The uid a returns after b, so the expected output is device a, two rows, device b, one row,
  // device a, one row, then the closing line: 3 + 4 + 1 = 8.
  const char* uids[] = {"a", "a", "b", "a"};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].lane.uid = uids[i];
    rows[i].key = std::string(uids[i]) + "#" + std::to_string(i);
    // Lengths run from 100 to 103, and the last tap is one less than the longest: 103 - 1 = 102.
    rows[i].lane.length = int(100 + i);
  }
  const std::vector<std::string> lines = DiffuseEval::filterTableLines(rows);
  ASSERT_EQ(lines.size(), 3u + 4u + 1u);
  // The seed depends on the uid's bytes alone, so this constant holds for the one-character uid
  // "a" whatever else the rows contain.
  EXPECT_EQ(lines[0], "device a: seed AF63DC4C8601EC8C (FNV-1a 64 of the uid)");
  EXPECT_EQ(lines[1].rfind("  a#0 (first seen in ): ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3].rfind("device b: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("device a: ", 0), 0u);
  EXPECT_TRUE(contains(lines[7], "(last tap at sample 102)")) << lines[7];
}

}  // namespace
