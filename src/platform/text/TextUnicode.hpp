#pragma once
// Unicode text (ICU): grapheme clusters, case mapping and the Unicode classes of white space and
// numbers. Kept apart from the plain text helpers (Text.hpp) so that only programs that show or
// compare user text link ICU and its data.
// Pure functions; any thread except the real-time ones (they allocate).
#include <cstddef>
#include <string>
#include <string_view>

namespace Text {

// Invalid UTF-8 counts and cuts as replacement characters.
// Number of grapheme clusters (user-perceived characters: "e" + a combining accent, a flag,
// a joined emoji family count one each).
std::size_t graphemeCount(std::string_view text);
// The first maxGraphemes grapheme clusters of text.
std::string graphemePrefix(std::string_view text, std::size_t maxGraphemes);
// Lower-cased by the root locale's rules.
std::string lowercased(std::string_view text);
// Trimmed at both ends of Unicode space separators (Zs: blank, no-break space, ideographic
// space, ...) and tabs; line breaks are kept.
std::string trimSpaces(std::string_view text);
// True when every character has the Unicode numeric property (general category Nd, Nl or No:
// digits of any script, letter numbers, other numbers); true for empty text.
bool isAllNumeric(std::string_view text);
// Trimmed at both ends of Unicode white space and line breaks (Zs, Zl, Zp, the tab, the line
// feed, vertical tab, form feed, carriage return and U+0085).
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace Text
