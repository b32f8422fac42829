#pragma once
// MonoTextWidth: the width a text takes when set in the system's monospaced font at 10 pt,
// regular weight, as the window sets badges. The font is fontconfig's match for
// "monospace:style=Regular"; widths are the sum of the FreeType advances of the text's code
// points at 10 pt and 72 dpi (one point a pixel), unhinted, taken from the font's own units.
// The window's monospaced family is DejaVu Sans Mono, about 6.02 pt a character.
//
// The font is found and opened once per process and kept. Any thread (calls are serialised);
// allocates, so never on a real-time thread.
#include <optional>
#include <string>
#include <string_view>

namespace MonoTextWidth {

inline constexpr double kPointSize = 10.0;
// The fontconfig pattern of the font.
inline constexpr char kPattern[] = "monospace:style=Regular";

// The font in use: its family name and file. None when no font could be matched and opened.
struct Font {
  std::string family;
  std::string file;
};
std::optional<Font> font();

// Why there is no font, naming the font wanted ("no monospaced font: fontconfig matched no
// loadable font for \"monospace:style=Regular\""); empty when there is one.
std::string missingFont();

// The width in points of the UTF-8 text (an empty text measures 0); none without a font. A
// byte that is not part of well-formed UTF-8 measures as U+FFFD.
std::optional<double> width(std::string_view utf8);

}  // namespace MonoTextWidth
