#pragma once
// The column rules of the evaluation reports' fixed-width tables (characters, not bytes): a left
// column is the text and spaces up to `width`, or the text and one space when it is that wide; a
// right column is spaces and the text, or one space and the text. LAYOUT_EVAL's lane table and
// the H-additivity tables of LAYOUT_EVAL and RENDER_EVAL share them.
#include <string>
#include <string_view>

namespace LayoutEval {

std::string leftColumn(std::string_view text, int width);
std::string rightColumn(std::string_view text, int width);

}  // namespace LayoutEval
