#include "uilogic/SyncTrackerRules.hpp"

#include <gtest/gtest.h>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace SyncTrackerRulesTestCases {

using namespace SyncTrackerRules;

TEST(SyncTrackerRules, StatusLineAndLockDotTable) {
  struct Case {
    SyncFacts f;
    const char* line;
    bool dot;
  };
  const Case cases[] = {
      {{true, true, true, true, "locked \u00b10.12 ms"}, "locked \u00b10.12 ms", true},
      {{true, true, false, false, "Locked \u00b10.12 ms"}, "Locked \u00b10.12 ms", false},
      {{true, true, false, false, "unlocked"}, "unlocked", false},
      {{false, true, true, true, "locked \u00b10.12 ms"}, "auto \u00b7 Bluetooth-class link \u2014 starts with the array", false},
      {{true, false, true, false, "locked"}, "auto \u00b7 all links clock-disciplined", false},
      {{false, true, false, false, "locked"}, "starts with the array", false},
      {{true, false, false, true, "locked"}, "off", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.f), c.line);
    EXPECT_EQ(showsLockDot(c.f), c.dot) << c.line;
  }
}

}  // namespace SyncTrackerRulesTestCases
