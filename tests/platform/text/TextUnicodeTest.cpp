/*
 * Checks helpers that treat UTF-8 text as people see it: counting and cutting by grapheme cluster,
 * lower-casing, trimming Unicode spaces, and turning line feeds into blanks.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"

TEST(TextUnicode, GraphemesCountAndCutUserPerceivedCharacters) {
  EXPECT_EQ(Text::graphemeCount("Living Room Soundbar Pro"), 24u);
  EXPECT_EQ(Text::graphemePrefix("Living Room Soundbar Pro", 16), "Living Room Soun");
  const std::string accented = "e\xCC\x81";                         // e + U+0301
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";       // two regional indicators
  // Five code points in 18 bytes: three emoji held together by two U+200D joiners, so counting
  // bytes or code points would fail.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ
  for (const auto& one : {accented, flag, family}) EXPECT_EQ(Text::graphemeCount(one), 1u) << one;
  EXPECT_EQ(Text::graphemePrefix(flag + accented + "x", 2), flag + accented);
  EXPECT_EQ(Text::graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(Text::graphemePrefix("ab", 0), "");
  EXPECT_EQ(Text::graphemeCount(""), 0u);
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(Text::graphemeCount("a\xFF" "b"), 3u);  // a stray byte counts as one
}

TEST(TextUnicode, LowerCasingTrimmingAndLineFeeds) {
  EXPECT_EQ(Text::lowercased("SOUNDBAR SUB"), "soundbar sub");
  EXPECT_EQ(Text::lowercased("\xC3\x84RGER \xC4\xB0"), "\xC3\xA4rger i\xCC\x87");  // root rules, not Turkish
  EXPECT_EQ(Text::trimSpaces("\xC2\xA0\tEvening\xE3\x80\x80"), "Evening");
  // A line feed is not a space to trimSpaces, so it stays.
  EXPECT_EQ(Text::trimSpaces("Evening\n"), "Evening\n");
  EXPECT_EQ(Text::trimSpaces(" \xC2\xA0 "), "");
  EXPECT_EQ(Text::lineFeedsToBlanks("a\nb\n"), "a b ");
}
