/*
 * Joins a base format, where wides outrank rears, with a height count of two per row.
 */
#include "model/TapBadge.hpp"

#include <algorithm>

namespace TapBadge {

std::string code(bool rears, bool wides, int activeTopRows) {
  std::string text = wides ? "9.1" : rears ? "7.1" : "5.1";
  if (activeTopRows >= 1) text += "." + std::to_string(2 * std::min(activeTopRows, 3));
  return text;
}

}  // namespace TapBadge
