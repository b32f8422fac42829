/*
 * Checks the small platform helpers by exact value: sample buffers, text formatting and repair,
 * log escaping, Base64, and the per-thread allocation count. The tests share no objects, but the
 * locale and the environment belong to the whole process, so the test that changes them has to put
 * them back. Allocation checks read the calling thread's counter before and after a stretch of
 * work and compare the difference.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cmath>
#include <limits>

#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/AudioBufferList.hpp"
#include "platform/Base64.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"
#include "platform/UnfairLock.hpp"
#include "support/CommaLocale.hpp"
#include "support/TempDir.hpp"

TEST(AudioBufferList, OwnedListHasTheShapeAsked) {
  TestABL abl({{2, 512}});
  ASSERT_EQ(abl.count(), 1u);
  EXPECT_EQ(abl.buffer(0).numberChannels, 2u);
  // 2 channels * 512 frames * 4 bytes per float = 4096 bytes, and 2 * 512 = 1024 samples.
  EXPECT_EQ(abl.buffer(0).dataByteSize, 4096u);
  EXPECT_EQ(abl.buffer(0).frames(), 512u);
  EXPECT_EQ(abl.samples(0).size(), 1024u);
  for (float f : abl.samples(0)) EXPECT_EQ(f, 0.0f);

  OwnedAudioBufferList two({{2, 4}, {6, 4}});
  auto view = two.view();
  EXPECT_EQ(view.totalChannels(), 8u);
  // Buffer 1 holds 6 channels * 4 frames = 24 samples, so index 23 is its last one.
  view[1].data[23] = 1.0f;
  OwnedAudioBufferList copy = two;  // a copy owns its own memory
  EXPECT_EQ(copy.buffer(1).data[23], 1.0f);
  EXPECT_NE(copy.buffer(1).data, two.buffer(1).data);
}

TEST(Text, FormatsInTheCLocaleWhateverTheUserLocale) {
  TempDir dir;
  const std::string name = privateCommaLocale(dir);
  if (name.empty() || !std::setlocale(LC_ALL, name.c_str())) {
    // LOCPATH is cleared on both ways out, so that later tests in this process don't inherit it.
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no locale with a decimal comma could be made (localedef missing)";
  }
  char plain[32];
  std::snprintf(plain, sizeof plain, "%.1f", 12.25);
  EXPECT_STREQ(plain, "12,2");  // the user's locale is really in force
  // 12.25 is exact in binary, so the tie rounds to the even digit: 12.2, not 12.3.
  EXPECT_EQ(Text::format("%.1f ms", 12.25), "12.2 ms");
  EXPECT_EQ(Text::format("%.3f", 0.5), "0.500");
  EXPECT_EQ(Text::format("%.1f", std::nan("")), "nan");
  // printf may write a negative NaN as "-nan"; the expected text has no sign.
  EXPECT_EQ(Text::format("%.1f", -std::numeric_limits<double>::quiet_NaN()), "nan");
  // 297 zeros and then "7.0": a result far longer than a short stack buffer must come back whole.
  std::string longText = Text::format("%0300.1f", 7.0);
  EXPECT_EQ(longText.size(), 300u);
  EXPECT_EQ(longText.substr(297), "7.0");
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(Text, PadsAndTruncatesByCharactersNotBytes) {
  // The literal is split before the e because a hex escape takes every hex digit that follows it.
  const std::string word = "Gr\xC3\xBC\xC3\x9F" "e";  // "Grüße": 5 characters, 7 bytes
  EXPECT_EQ(Text::characterCount(word), 5u);
  EXPECT_EQ(Text::padRight(word, 8), word + "   ");
  EXPECT_EQ(Text::padLeft("ab", 4), "  ab");
  // Three characters are four bytes here, since the third takes two; a cut at byte 3 would split
  // it.
  EXPECT_EQ(Text::truncate(word, 3), "Gr\xC3\xBC");
  EXPECT_EQ(Text::padRight("toolong", 3), "toolong");
}

TEST(Text, LogLinesCannotBeForgedByPeerText) {
  EXPECT_EQ(Log::escapeForLine("node\nremote: fake\x01"), "node\\nremote: fake\\x01");
}

TEST(Text, RepairsUTF8ByteByByte) {
  // U+FFFD, the replacement character, in UTF-8. Each rejected byte yields one, so the four bytes
  // above U+10FFFF give four.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x80", r + r},                  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(Text::repairUTF8(c.in), c.out) << c.in;
  EXPECT_EQ(Text::hexDigitValue('f'), 15);
  EXPECT_EQ(Text::hexDigitValue('A'), 10);
  EXPECT_EQ(Text::hexDigitValue('g'), -1);
}

TEST(Base64, RoundTripsAndRefusesGarbage) {
  std::vector<uint8_t> bytes{0, 1, 2, 3, 250, 255, 128};
  // Lengths 0 to 7 meet every remainder modulo 3, hence endings with no, one and two padding
  // signs.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(n));
    EXPECT_EQ(Base64::decode(Base64::encode(part)), part);
  }
  EXPECT_EQ(Base64::encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // Three refusals: a length that is no multiple of 4, a character outside the alphabet, and
  // padding before the end.
  EXPECT_FALSE(Base64::decode("Zm9"));
  EXPECT_FALSE(Base64::decode("Zm9v!g=="));
  EXPECT_FALSE(Base64::decode("Z=9v"));
}

TEST(AllocationProbe, CountsThisThreadsAllocations) {
  REQUIRE_ALLOCATION_PROBE();
  auto before = AllocationProbe::threadCount();
  static int* volatile sink = nullptr;  // keeps the compiler from eliding the pair
  sink = new int(5);
  delete sink;
  EXPECT_EQ(AllocationProbe::threadCount() - before, 1u);

  UnfairLock lock;
  // Counted afresh once the lock exists, so only locking and unlocking fall inside the window.
  before = AllocationProbe::threadCount();
  for (int i = 0; i < 1000; ++i) {
    lock.lock();
    lock.unlock();
    if (lock.tryLock()) lock.unlock();
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
}
