// The monospaced text measure on the machine's font (DejaVu Sans Mono from the deps script):
// badges measure as their characters times one advance, well inside the 160 pt bound.
#include "platform/text/MonoTextWidth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

double advanceOfZero() {
  const auto w = MonoTextWidth::width("0");
  return w.value_or(NAN);
}

}  // namespace

TEST(MonoTextWidth, FindsTheMonospacedFont) {
  const auto f = MonoTextWidth::font();
  ASSERT_TRUE(f) << MonoTextWidth::missingFont();
  EXPECT_TRUE(MonoTextWidth::missingFont().empty());
  EXPECT_FALSE(f->file.empty());
  // About 6 pt a character at 10 pt (DejaVu Sans Mono: 1233 of 2048 units, 6.02 pt).
  EXPECT_GT(advanceOfZero(), 5.0);
  EXPECT_LT(advanceOfZero(), 7.0);
}

TEST(MonoTextWidth, BadgesMeasureTheirCharactersTimesOneAdvance) {
  ASSERT_TRUE(MonoTextWidth::font()) << MonoTextWidth::missingFont();
  const double zero = advanceOfZero();
  struct Case {
    std::string text;
    int characters;
  };
  const Case cases[] = {
      {"asleep · 34 s", 13},                  // U+00B7 counts one character
      {"zone · +400 ms", 14},
      {"array · locked, ±59 µs", 22},
      {"±µ±µ±µ array locked abcdefghi", 29},  // "±" and "µ" are one character each
      {"±µ±µ±µ array locked abcdef", 26},
  };
  for (const Case& c : cases) {
    const auto w = MonoTextWidth::width(c.text);
    ASSERT_TRUE(w) << c.text;
    EXPECT_NEAR(*w, c.characters * zero, 0.01) << c.text;
  }
  EXPECT_LE(*MonoTextWidth::width("asleep · 34 s"), 160.0);
  EXPECT_LE(*MonoTextWidth::width("±µ±µ±µ array locked abcdef"), 160.0);
}

TEST(MonoTextWidth, EmptyTextAndStrayBytes) {
  ASSERT_TRUE(MonoTextWidth::font()) << MonoTextWidth::missingFont();
  EXPECT_EQ(MonoTextWidth::width(""), 0.0);
  // A stray continuation byte and a cut sequence each measure as one replacement character.
  EXPECT_NEAR(*MonoTextWidth::width("a\x80" "b"), *MonoTextWidth::width("a\xEF\xBF\xBD" "b"), 1e-9);
  EXPECT_NEAR(*MonoTextWidth::width("\xC2"), *MonoTextWidth::width("\xEF\xBF\xBD"), 1e-9);
}
