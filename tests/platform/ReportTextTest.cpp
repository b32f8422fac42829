/*
 * Checks a printf-like formatter that adds %@ for texts and pads by characters. Each table row
 * formats its text while the table is built, and the loop then compares the results.
 */
#include "platform/ReportText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(ReportText, FormatsTextsAndNumbers) {
  // Some rows turn on details: "30°" is three characters but four bytes, so width 6 adds three
  // spaces. The number 2.9 read by %d is cut to 2, not rounded, and an unknown conversion such as
  // %q comes out as written.
  const struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {ReportText::format("%@ delay %.2f ms (%d smp)", "speech a", 0.25, 12), "speech a delay 0.25 ms (12 smp)"},
      {ReportText::format(" + %@ at %+.0f dB", std::string("bed x"), -10.0), " + bed x at -10 dB"},
      {ReportText::format("%+.0f", 0.0), "+0"},
      {ReportText::format("%016llX %016llX", uint64_t(0xE849AC0E7D911317ull), uint64_t(1)),
       "E849AC0E7D911317 0000000000000001"},
      {ReportText::format("%.4f|%.1e", std::numeric_limits<double>::quiet_NaN(), 0.0), "nan|0.0e+00"},
      {ReportText::format("%d%%", 5), "5%"},
      {ReportText::format("%ld/%zu", 3L, size_t(4)), "3/4"},
      // Widths pad texts by characters and never cut them.
      {ReportText::format("[%-6@]", "30°"), "[30°   ]"},
      {ReportText::format("[%6@]", "30°"), "[   30°]"},
      {ReportText::format("[%2@]", "longer"), "[longer]"},
      {ReportText::format("[%5s]", "ab"), "[   ab]"},
      // Arguments of another kind are converted; missing ones read as empty or 0.
      {ReportText::format("%@ %d", 1.5, 2.9), "1.5 2"},
      {ReportText::format("%@|%d"), "|0"},
      {ReportText::format("%q", 1), "%q"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
