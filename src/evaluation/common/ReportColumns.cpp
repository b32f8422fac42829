/*
 * Builds each column's format from its width, less one for the separating space: width 8 gives
 * "%-7@ " on the left.
 */
#include "evaluation/common/ReportColumns.hpp"

#include <algorithm>

#include "platform/ReportText.hpp"

namespace LayoutEval {

std::string leftColumn(std::string_view text, int width) {
  return ReportText::format(ReportText::format("%%-%d@ ", std::max(width - 1, 0)), text);
}

std::string rightColumn(std::string_view text, int width) {
  return ReportText::format(ReportText::format(" %%%d@", std::max(width - 1, 0)), text);
}

}  // namespace LayoutEval
