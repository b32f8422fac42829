/*
 * Answers questions about user text with ICU's Unicode data, working directly on UTF-8. Counting
 * and cutting share graphemeBoundary(), which walks the cluster breaks; both trims share
 * trimmedBy() and differ only in the predicate they pass. Lengths go to ICU as 32-bit integers.
 * When ICU cannot open what it needs, clusters fall back to code points and lower-casing returns
 * the text unchanged.
 */
#include "platform/text/TextUnicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "platform/Text.hpp"

namespace Text {

namespace {

// Byte offset in text after its first maxGraphemes grapheme clusters (text.size() when it has
// fewer); *count receives how many clusters were passed.
std::size_t graphemeBoundary(std::string_view text, std::size_t maxGraphemes, std::size_t* count) {
  *count = 0;
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // A UText over UTF-8 has byte offsets as its native indexes, so the iterator's breaks can be
  // used to cut text without conversion.
  UText* ut = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  std::size_t end = text.size();
  if (U_SUCCESS(status)) {
    ubrk_setUText(it, ut, &status);
    int32_t passed = ubrk_first(it);
    // The limit is tested only once a further cluster has been found. With "abc" and a limit of 2
    // the breaks are 1, 2 and 3: the first two are counted, and at 3 the count is already 2, so
    // end becomes 2. Text with no more clusters than the limit keeps its full size.
    for (int32_t at = ubrk_next(it); at != UBRK_DONE; at = ubrk_next(it)) {
      if (*count == maxGraphemes) {
        end = std::size_t(passed);
        break;
      }
      ++*count;
      passed = at;
    }
  } else {
    // Without ICU's data the count falls back to code points.
    *count = characterCount(text);
    end = truncate(text, maxGraphemes).size();
    if (*count > maxGraphemes) *count = maxGraphemes;
  }
  // The iterator reads through ut, so it is closed first.
  if (it) ubrk_close(it);
  if (ut) utext_close(ut);
  return end;
}

// The tab needs its own test because Unicode classes it as a control character, not as a space
// separator.
bool isTrimmedSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  // The largest size_t is a limit no text reaches, so every cluster is counted.
  graphemeBoundary(text, std::size_t(-1), &count);
  return count;
}

std::string graphemePrefix(std::string_view text, std::size_t maxGraphemes) {
  std::size_t count = 0;
  return std::string(text.substr(0, graphemeBoundary(text, maxGraphemes, &count)));
}

std::string lowercased(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen the UTF-8 form of some letters; the 16 spare bytes usually save a
  // second pass.
  std::string out(text.size() + 16, '\0');
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), int32_t(out.size()), text.data(), int32_t(text.size()),
                                   &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    // n now holds the exact length needed. Filling the buffer without room for a terminator is
    // only a warning in ICU, not a failure.
    out.assign(std::size_t(n), '\0');
    n = ucasemap_utf8ToLower(map.get(), out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(std::size_t(n));
  return out;
}

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
  // These are control characters by general category, so the class test below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// text without the characters at either end for which trimmed(c) holds.
template <typename Pred>
std::string trimmedBy(std::string_view text, Pred trimmed) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = int32_t(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    // U8_NEXT moves next past the character and makes c negative for ill-formed bytes. Those end
    // the trimming and stay in the result.
    U8_NEXT(s, next, length, c);
    if (c < 0 || !trimmed(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin keeps the two ends from crossing, so text made up only of trimmed characters
  // gives an empty string.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !trimmed(c)) break;
    end = prev;
  }
  return std::string(text.substr(std::size_t(begin), std::size_t(end - begin)));
}

}  // namespace

std::string trimSpaces(std::string_view text) { return trimmedBy(text, isTrimmedSpace); }

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimmedBy(text, isWhitespaceOrNewline); }

bool isAllNumeric(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Ill-formed bytes get a class that is not numeric, so they make the answer false.
    const int8_t type = c < 0 ? int8_t(U_OTHER_SYMBOL) : u_charType(c);
    // A Roman numeral character or a one-half sign passes, while "-1" and "1.5" fail on the sign
    // and the point.
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) return false;
  }
  return true;
}

}  // namespace Text
