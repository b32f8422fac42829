// The ICU-backed character-class queries of Text.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/Text.hpp"

namespace Text {

namespace {

// Calls visit(codePoint, start, end) for each character; invalid bytes give U+FFFD.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (!visit(c, start, i)) return;
  }
}

bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

bool isAllNumeric(std::string_view text) {
  bool all = true;
  forEachCharacter(text, [&](UChar32 c, int32_t, int32_t) {
    const int8_t type = u_charType(c);
    all = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    return all;
  });
  return all;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  forEachCharacter(text, [&](UChar32 c, int32_t start, int32_t end) {
    if (!isWhitespaceOrNewline(c)) {
      if (first == text.size()) first = std::size_t(start);
      last = std::size_t(end);
    }
    return true;
  });
  if (first >= last) return {};
  return std::string(text.substr(first, last - first));
}

}  // namespace Text
