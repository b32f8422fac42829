// The harness run's frame over stub tables: line form, title fit, report order, table lines,
// the hand-over of H17 and H18 to H67, throwing checks and the RESULT line.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "diagnostics/TextLines.hpp"

namespace {

using HarnessSelfTest::Check;
using HarnessSelfTest::Handover;
using HarnessSelfTest::Outcome;

// The real table's numbers and titles with passing stubs.
std::vector<Check> passingStubs() {
  // Copies the number and title of each row of the real table and swaps in a body that passes at
  // once, so these tests exercise the run's frame without doing the checks' work. Callers replace
  // single rows where they need a failure, extra lines or a throw.
  std::vector<Check> table;
  for (const Check& c : HarnessSelfTest::checks()) {
    table.emplace_back(c.number, c.title, [] { return Outcome{true, "ok", {}}; });
  }
  return table;
}

// Not plain counting order: 16 follows 19, 24 follows 26, 50 precedes 49, 70 precedes 65, and 58
// to 61 are interleaved with 55 to 57. There is no 69, so the numbers up to 77 make 76 entries.
// H17 and H18 must stay ahead of H67, which receives their verdicts.
const std::vector<int> kReportOrder = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18, 19, 16, 20, 21, 22, 23, 25, 26, 24,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 50, 49, 51, 52,
    53, 54, 58, 59, 56, 57, 55, 61, 60, 62, 63, 64, 70, 65, 66, 67, 68, 71, 72, 73, 74, 75, 76, 77};

}  // namespace

TEST(HarnessReport, TableHoldsTheSeventySixChecksInReportOrder) {
  std::vector<int> numbers;
  for (const Check& c : HarnessSelfTest::checks()) numbers.push_back(c.number);
  EXPECT_EQ(numbers, kReportOrder);
  // The set drops duplicates, so its size also catches a number entered twice in both the table
  // and the list above.
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), 76u);
}

// Titles of exactly 26 characters pass unchanged, longer ones are cut even in mid-word, and
// shorter ones are filled with blanks. The Δ title shows that the width is not counted in bytes:
// 17 characters get 9 blanks, although Δ takes two bytes in UTF-8.
TEST(HarnessReport, TitlesAreFilledOrCutToTwentySixUnits) {
  struct Case {
    int number;
    const char* title;
    const char* start;  // the line up to and including the blank before the verdict
  };
  const Case cases[] = {
      {15, "diffusion ring bound (B23)", "[H15] diffusion ring bound (B23) "},
      {16, "BNNS inference spike (B29)", "[H16] BNNS inference spike (B29) "},
      {73, "engage/disengage crossfade", "[H73] engage/disengage crossfade "},
      {12, "conservation & pressure equivalence", "[H12] conservation & pressure eq "},
      {50, "household: sleep/wake, audio restart, orphan, single instance", "[H50] household: sleep/wake, aud "},
      {2, "loudness gating", "[H2] loudness gating            "},
      {6, "\u0394kurt_PI monotone", "[H6] \u0394kurt_PI monotone          "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HarnessSelfTest::checkLine(c.number, c.title, true, "d"), std::string(c.start) + "PASS  (d)") << c.title;
  }
  // Eleven and nine blanks after the short titles, then the blank before the word.
  EXPECT_NE(HarnessSelfTest::checkLine(2, "loudness gating", true, "").find("gating" + std::string(12, ' ') + "PASS"),
            std::string::npos);
  EXPECT_NE(HarnessSelfTest::checkLine(6, "\u0394kurt_PI monotone", false, "").find("monotone" + std::string(10, ' ') + "FAIL"),
            std::string::npos);
  // The detail is never cut or escaped.
  const std::string detail(300, 'x');
  // The line adds its own closing bracket after the detail, so a detail ending in a quote and a
  // bracket ends in two brackets.
  EXPECT_EQ(HarnessSelfTest::checkLine(9, "t", false, detail + "\")"),
            "[H9] t" + std::string(25, ' ') + " FAIL  (" + detail + "\"))");
}

TEST(HarnessReport, NumbersAreNotPadded) {
  const auto lines = linesOf(HarnessSelfTest::run(passingStubs()));
  // 76 check lines and the RESULT line, which puts the last check at index 75.
  ASSERT_EQ(lines.size(), 77u);
  EXPECT_EQ(lines.front().substr(0, 5), "[H1] ");
  EXPECT_EQ(lines[75].substr(0, 6), "[H77] ");
}

TEST(HarnessReport, ResultLineCountsPassesWithoutHeaderOrTrailingLineFeed) {
  auto table = passingStubs();
  const std::string all = HarnessSelfTest::run(table);
  EXPECT_EQ(all.substr(0, 5), "[H1] ");
  EXPECT_NE(all.back(), '\n');
  EXPECT_EQ(linesOf(all).back(), "RESULT: 76/76 PASS");
  EXPECT_EQ(all.find("\n\n"), std::string::npos);

  // The index is a position in report order, not a check number; position 40 holds H41. Its line
  // has the same index because no earlier stub adds table lines.
  table[40].run = [](const Handover&) { return Outcome{false, "broken", {}}; };
  const auto lines = linesOf(HarnessSelfTest::run(table));
  ASSERT_EQ(lines.size(), 77u);
  EXPECT_EQ(lines.back(), "RESULT: 75/76 \u2014 FAILURES ABOVE");
  EXPECT_NE(lines[40].find(" FAIL  (broken)"), std::string::npos);
}

TEST(HarnessReport, TableLinesStandUnderTheirCheckAndCountNowhere) {
  auto table = passingStubs();
  for (Check& c : table) {
    if (c.number == 65) c.run = [](const Handover&) { return Outcome{true, "g", {"row a", "row b"}}; };
    if (c.number == 67) c.run = [](const Handover&) { return Outcome{false, "h", {}}; };
  }
  const auto lines = linesOf(HarnessSelfTest::run(table));
  // 76 checks, two rows under H65 and the RESULT line make 79.
  ASSERT_EQ(lines.size(), 79u);
  // The search for H65 needs no bound because the stub table holds that check.
  std::size_t at = 0;
  while (lines[at].rfind("[H65] ", 0) != 0) ++at;
  EXPECT_EQ(lines[at + 1], "row a");
  EXPECT_EQ(lines[at + 2], "row b");
  EXPECT_EQ(lines[at + 3].rfind("[H66] ", 0), 0u);
  EXPECT_EQ(lines[at + 4].rfind("[H67] ", 0), 0u);  // an empty table adds nothing
  // The total stays 76 despite the two extra rows; the one missing pass is H67.
  EXPECT_EQ(lines.back(), "RESULT: 75/76 \u2014 FAILURES ABOVE");
}

TEST(HarnessReport, H67ReceivesTheFlagsOfH17AndH18InOrder) {
  struct Case {
    bool h17, h18;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    auto table = passingStubs();
    // Starts as the opposite of what is expected, so a hand-over that never arrives fails both
    // comparisons. The two mixed cases also expose swapped flags.
    Handover received{!c.h17, !c.h18};
    for (Check& row : table) {
      if (row.number == 17) row.run = [c](const Handover&) { return Outcome{c.h17, "", {}}; };
      if (row.number == 18) row.run = [c](const Handover&) { return Outcome{c.h18, "", {}}; };
      if (row.number == 67) {
        row.run = [&received](const Handover& h) {
          received = h;
          return Outcome{true, "", {}};
        };
      }
    }
    HarnessSelfTest::run(table);
    EXPECT_EQ(received.h17Passed, c.h17);
    EXPECT_EQ(received.h18Passed, c.h18);
  }
}

TEST(HarnessReport, ThrowingCheckFailsWithItsTextAndTheRunGoesOn) {
  auto table = passingStubs();
  table[2].run = [](const Handover&) -> Outcome { throw std::runtime_error("disk on fire"); };
  // A thrown int carries no text, so only the "threw: " prefix is compared for this row.
  table[3].run = [](const Handover&) -> Outcome { throw 7; };
  const auto lines = linesOf(HarnessSelfTest::run(table));
  ASSERT_EQ(lines.size(), 77u);
  EXPECT_EQ(lines[2], "[H3] loudness-match gate        FAIL  (threw: disk on fire)");
  EXPECT_NE(lines[3].find(" FAIL  (threw: "), std::string::npos);
  EXPECT_EQ(lines.back(), "RESULT: 74/76 \u2014 FAILURES ABOVE");
}

TEST(HarnessReport, UnbuiltRowsFailNotBuilt) {
  std::vector<Check> table;
  for (const Check& c : HarnessSelfTest::checks()) {
    // H1 and H77 are built: their titles stand in rows that are not.
    if (c.number == 1 || c.number == 77) table.emplace_back(c.number, c.title, HarnessSelfTest::notBuilt);
  }
  // The total comes from the table handed in, hence 0/2 here and not 0/76.
  EXPECT_EQ(HarnessSelfTest::run(table),
            "[H1] BS.1770 sine anchor        FAIL  (not built)\n"
            "[H77] Setup is three steps and n FAIL  (not built)\n"
            "RESULT: 0/2 \u2014 FAILURES ABOVE");
}
