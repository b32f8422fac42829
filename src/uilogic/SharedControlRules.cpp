/*
 * Turns a pointer position into a slider value, and a value into a fill width and spoken text.
 */
#include "uilogic/SharedControlRules.hpp"

#include <algorithm>
#include <cmath>

namespace SliderRules {

double valueAt(double x, double width) {
  // Also catches a NaN width, before the division.
  if (!(width > 0)) return 0;
  return std::max(std::min(x / width, 1.0), 0.0);
}

double fillWidth(double width, double value, bool dragging) { return std::max(railHeight(dragging), width * value); }

std::string accessibleValue(double value, const std::optional<std::string>& readout) {
  if (readout) return *readout;
  return std::to_string(std::lround(value * 100)) + " percent";  // lround: halves away from zero
}

}  // namespace SliderRules
