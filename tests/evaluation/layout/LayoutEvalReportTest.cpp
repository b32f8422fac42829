// The layout report's column rules (the whole report runs as the launch.layout_eval test).
#include <gtest/gtest.h>

#include "evaluation/layout/LayoutEvalReport.hpp"
#include "evaluation/common/ReportColumns.hpp"

namespace {

TEST(LayoutEvalReport, ColumnsCountCharactersAndKeepOneSpace) {
  const struct {
    std::string text;
    int width;
    std::string left, right;
  } cases[] = {
      {"L", 9, "L        ", "        L"},
      {"Δkurt", 8, "Δkurt   ", "   Δkurt"},        // five characters, six bytes
      {"12345678", 8, "12345678 ", " 12345678"},  // as wide as the column: one space
      {"sub.L+R+C+x", 9, "sub.L+R+C+x ", " sub.L+R+C+x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LayoutEval::leftColumn(c.text, c.width), c.left) << c.text;
    EXPECT_EQ(LayoutEval::rightColumn(c.text, c.width), c.right) << c.text;
  }
}

}  // namespace
