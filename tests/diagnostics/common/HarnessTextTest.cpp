// The plain text forms of the harness details.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"

// A whole number keeps ".0", and a fraction gets as many digits as it needs to read back as the
// same value: one for 0.1, sixteen for a third.
TEST(HarnessText, DecimalsAlwaysCarryAFractionAndReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{12.0, "12.0"}, {-1.0, "-1.0"}, {0.1, "0.1"}, {2.5, "2.5"}, {0.0, "0.0"},
                        {1e-5, "1e-05"}, {1.0 / 3.0, "0.3333333333333333"}};
  for (const Case& c : cases) EXPECT_EQ(HarnessText::decimal(c.value), c.text) << c.value;
  // The float must be formatted at its own precision. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(HarnessText::decimal(0.1f), "0.1");
  EXPECT_EQ(HarnessText::decimal(59.0f), "59.0");
}

// Strings are quoted inside lists and optionals, but the fields of a value type arrive as finished
// text: the caller supplies the quotes around x itself.
TEST(HarnessText, ListsOptionalsAndValueTypes) {
  EXPECT_EQ(HarnessText::list(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(HarnessText::list(std::vector<double>{1.0, 0.5}), "[1.0, 0.5]");
  EXPECT_EQ(HarnessText::list(std::vector<int>{}), "[]");
  EXPECT_EQ(HarnessText::optional(std::optional<bool>(true)), "Optional(true)");
  EXPECT_EQ(HarnessText::optional(std::optional<std::string>("x")), "Optional(\"x\")");
  EXPECT_EQ(HarnessText::optional(std::optional<int>()), "nil");
  EXPECT_EQ(HarnessText::nil(), "nil");
  EXPECT_EQ(HarnessText::value("asleep", {{"silentS", "59"}}), "asleep(silentS: 59)");
  EXPECT_EQ(HarnessText::value("pair", {{"a", "1"}, {"b", "\"x\""}}), "pair(a: 1, b: \"x\")");
}

TEST(HarnessText, FailureListsAndVerdicts) {
  EXPECT_EQ(HarnessText::failures({"one", "two 3.0"}), "one; two 3.0");
  EXPECT_EQ(HarnessText::failures({}), "");
  EXPECT_EQ(HarnessText::verdict(true), "ok");
  EXPECT_EQ(HarnessText::verdict(false), "BAD");
  // The parts are shown only on failure; a passing group shrinks to "ok" even if its parts text
  // contains BAD.
  EXPECT_EQ(HarnessText::groupVerdict(true, "a ok/b BAD"), "ok");
  EXPECT_EQ(HarnessText::groupVerdict(false, "a ok/b BAD"), "BAD (a ok/b BAD)");
}
