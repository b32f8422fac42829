/*
 * Measures text by adding up glyph advances of one font. The first call to any public function
 * makes loaded() run open() once, which asks fontconfig for a file and FreeType for its face; the
 * outcome, a font or a reason for its absence, then stays fixed. width() decodes the text code
 * point by code point and sums in font units under the lock.
 */
#include "platform/text/MonoTextWidth.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cstdint>
#include <mutex>

#include "platform/Text.hpp"

namespace MonoTextWidth {

namespace {

// The opened font, kept for the process's life (FreeType faces are not thread-safe: every use
// holds the lock).
struct Loaded {
  // Guards the face while width() uses it. The other fields are written only inside call_once, so
  // reading them afterwards needs no lock.
  std::mutex lock;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::optional<Font> font;
  std::string missing;
};

// Copies the value, since fontconfig's pointer belongs to the pattern and dies with it.
std::string fcString(FcPattern* pattern, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value) return {};
  return reinterpret_cast<const char*>(value);
}

void open(Loaded& l) {
  const std::string missing = std::string("no monospaced font: fontconfig matched no loadable font for \"") +
                              kPattern + "\"";
  FcPattern* match = nullptr;
  if (FcInit()) {
    if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(kPattern))) {
      // Fontconfig expects both substitutions before a match: the configuration's rules first,
      // then defaults for whatever is still unset.
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      match = FcFontMatch(nullptr, pattern, &result);
      FcPatternDestroy(pattern);
    }
  }
  if (!match) {
    l.missing = missing;
    return;
  }
  const std::string file = fcString(match, FC_FILE);
  const std::string family = fcString(match, FC_FAMILY);
  int index = 0;
  // A font collection holds several faces in one file; index picks the matched one and stays 0
  // when the pattern has none.
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FcPatternDestroy(match);
  if (file.empty() || FT_Init_FreeType(&l.library) != 0) {
    l.missing = missing;
    return;
  }
  // units_per_EM is the divisor in width(), so a face that reports 0, having no scalable outlines,
  // is refused here.
  if (FT_New_Face(l.library, file.c_str(), index, &l.face) != 0 || l.face->units_per_EM == 0) {
    if (l.face) FT_Done_Face(l.face);
    // width() takes a null face as the sign that there is no font.
    l.face = nullptr;
    l.missing = missing + " (" + file + " cannot be opened)";
    return;
  }
  l.font = Font{family, file};
}

Loaded& loaded() {
  static Loaded l;
  static std::once_flag once;
  std::call_once(once, [] { open(l); });
  return l;
}

// The code point starting at text[at] and the bytes it takes; U+FFFD for a stray byte.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {char32_t(lead), 1};
  const std::size_t n = Text::utf8SequenceLength(text, at);
  if (n == 0) return {U'\uFFFD', 1};
  // The mask keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 1F, leaving
  // 3; shifting by six and adding 29 gives U+00E9.
  char32_t cp = lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, n};
}

}  // namespace

std::optional<Font> font() { return loaded().font; }

std::string missingFont() { return loaded().missing; }

std::optional<double> width(std::string_view utf8) {
  Loaded& l = loaded();
  if (!l.face) return std::nullopt;
  std::lock_guard guard(l.lock);
  // Advances in font units, unscaled and unhinted; scaled to points once at the end.
  std::int64_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const auto [cp, n] = decode(utf8, at);
    at += n;
    // A character the font lacks yields glyph 0, whose advance is counted like any other.
    const FT_UInt glyph = FT_Get_Char_Index(l.face, FT_ULong(cp));
    FT_Fixed advance = 0;
    if (FT_Get_Advance(l.face, glyph, FT_LOAD_NO_SCALE, &advance) == 0) units += advance;
  }
  // An advance of 1233 units in an em of 2048 gives 1233 * 10 / 2048, about 6.02 points.
  return double(units) * kPointSize / double(l.face->units_per_EM);
}

}  // namespace MonoTextWidth
