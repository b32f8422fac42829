#pragma once
// Text helpers the whole tree shares: printf-style formatting that always uses the C locale
// (a user's decimal comma never reaches a report or a wire word, and NaN prints "nan", never
// "-nan"), and padding and truncation by characters (UTF-8 code points), not bytes.
// Pure functions; any thread except the real-time ones (they allocate).
#include <cstddef>
#include <string>
#include <string_view>

namespace Text {

// printf-style formatting in the C locale.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Number of UTF-8 code points in text (a stray continuation byte counts as one).
std::size_t characterCount(std::string_view text);

// text padded with spaces on the right to width characters (unchanged when already wider).
std::string padRight(std::string_view text, std::size_t width);
// text padded with spaces on the left to width characters.
std::string padLeft(std::string_view text, std::size_t width);
// The first maxCharacters characters of text, never cutting a character in two.
std::string truncate(std::string_view text, std::size_t maxCharacters);

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that starts at text[at]:
// no overlong forms, no surrogates, nothing above U+10FFFF. 0 when none starts there (also for
// a single ASCII byte, which the caller takes as it is).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);
// text with every byte that does not belong to well-formed UTF-8 replaced by U+FFFD.
std::string repairUTF8(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character. Real-time safe.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trimmed of ASCII white space at both ends.
std::string trim(std::string_view text);

// Every line feed replaced by one blank.
std::string lineFeedsToBlanks(std::string_view text);
// Every byte of text written as "%XX" (upper-case hex) except ASCII letters, digits, "-", ".",
// "_", "~" and the characters of alsoPlain (for URLs and URIs).
std::string percentEncoded(std::string_view text, std::string_view alsoPlain = {});

}  // namespace Text
