/*
 * Runs a table of byte strings through the comparison, covering equal, empty, differing, shorter
 * and longer input.
 */
#include "platform/ConstantTime.hpp"

#include <gtest/gtest.h>

TEST(ConstantTime, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view given, expected;
    bool equal;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after an embedded zero; built from plain literals, both views
  // would end at "ab" and compare equal.
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef", true},
      {"", "", true},
      {"0123456789abcdeF", "0123456789abcdef", false},  // differs in the last byte
      {"x123456789abcdef", "0123456789abcdef", false},  // in the first
      {"0123456789abcde", "0123456789abcdef", false},   // a prefix
      {"0123456789abcdef0", "0123456789abcdef", false}, // longer
      {"", "0123456789abcdef", false},
      {"ab\0c"sv, "ab\0d"sv, false},
      {"ab\0c"sv, "ab\0c"sv, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTime::equal(c.given, c.expected), c.equal) << c.given;
}
