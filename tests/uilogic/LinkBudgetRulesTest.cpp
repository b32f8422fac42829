#include "uilogic/LinkBudgetRules.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace LinkBudgetRulesTestCases {

using namespace LinkBudgetRules;

TEST(LinkBudgetRules, ShownBudgetAndSteppingSnapToTheGrid) {
  EXPECT_DOUBLE_EQ(shownBudget(0), 30);
  EXPECT_DOUBLE_EQ(shownBudget(-4), 30);
  EXPECT_DOUBLE_EQ(shownBudget(37), 37);
  struct Case {
    double shown, up, down;
  };
  for (const Case& c : {Case{30, 35, 25}, Case{10, 15, 10}, Case{400, 400, 395}, Case{37, 40, 30}, Case{12, 15, 10},
                        Case{398, 400, 395}}) {
    EXPECT_DOUBLE_EQ(snap(proposeUp(c.shown)), c.up) << c.shown;
    EXPECT_DOUBLE_EQ(snap(proposeDown(c.shown)), c.down) << c.shown;
  }
  // Halves round away from zero; the ends clamp.
  EXPECT_DOUBLE_EQ(snap(12.5), 15);
  EXPECT_DOUBLE_EQ(snap(-100), 10);
  EXPECT_DOUBLE_EQ(snap(1000), 400);
  EXPECT_EQ(budgetText(37), "37.0 Mbps");
  EXPECT_EQ(accessibleValue(30), "30.0 megabits per second");
}

TEST(LinkBudgetRules, StatusLineTable) {
  struct Case {
    LinkFacts facts;
    bool unset;
    const char* text;
    bool over;
  };
  const Case cases[] = {
      {{false, 99, 12.34, 30, 2}, false, "12.3 of 30.0 Mbps in use \u00b7 2 node streams", false},
      {{true, 12.34, 99, 30, 1}, true, "12.3 of 30.0 Mbps in use \u00b7 1 node stream \u00b7 default, not measured", false},
      {{true, 0, 0, 30, 0}, false, "0.0 of 30.0 Mbps in use \u00b7 0 node streams", false},
      // A withheld stream is counted but sends nothing.
      {{true, 0, 50, 30, 1}, false, "0.0 of 30.0 Mbps in use \u00b7 1 node stream", false},
      {{false, 0, 30, 30, 3}, false, "30.0 of 30.0 Mbps in use \u00b7 3 node streams", false},
      {{false, 0, 30.01, 30, 3}, false, "30.0 of 30.0 Mbps in use \u00b7 3 node streams", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.facts, c.unset), c.text);
    EXPECT_EQ(linkOver(c.facts), c.over) << c.text;
  }
}

}  // namespace LinkBudgetRulesTestCases
