/*
 * Measures a programme input by its shortest channel and maps render legs to and from text.
 * Parsing searches the names the printing switch returns, so both directions share one spelling.
 */
#include "evaluation/layout/LayoutTypes.hpp"

#include <algorithm>

int LayoutInput::frames() const {
  if (chans.empty()) return 0;
  size_t n = chans.front().size();
  for (const auto& c : chans) n = std::min(n, c.size());
  return int(n);
}

std::string_view toRaw(LayoutLeg leg) {
  switch (leg) {
    case LayoutLeg::all: return "all";
    case LayoutLeg::bed: return "bed";
    case LayoutLeg::side: return "side";
    case LayoutLeg::centre: return "centre";
    case LayoutLeg::phantom: return "phantom";
    case LayoutLeg::bass: return "bass";
    case LayoutLeg::velvet: return "velvet";
  }
  return "all";
}

template <>
std::optional<LayoutLeg> fromRaw<LayoutLeg>(std::string_view text) {
  // A leg absent from allLayoutLegs would print but never parse.
  for (LayoutLeg leg : allLayoutLegs) {
    if (toRaw(leg) == text) return leg;
  }
  return std::nullopt;
}
