#pragma once
// The rules of the shared controls that stand without a toolkit: the capsule slider's value
// from the pointer, its fill and track sizes, its accessibility value and steps; the chip's
// face sizes. Any thread.
#include <optional>
#include <string>

namespace SliderRules {

inline constexpr double kTrackHeight = 24;
inline constexpr double kRailIdle = 7;
inline constexpr double kRailDragging = 12;
inline constexpr double kStep = 0.05;
inline constexpr double kReadoutWidth = 52;
inline constexpr double kReadoutSpacing = 10;
inline constexpr double kReadoutFontSize = 11.5;

// The value at pointer x: x ÷ width, first limited to at most 1, then raised to 0.
double valueAt(double x, double width);
// The rail's height: 12 while dragging, 7 otherwise.
inline double railHeight(bool dragging) { return dragging ? kRailDragging : kRailIdle; }
// The fill's width: max(h, width × value); a value outside 0 … 1 is drawn as it is.
double fillWidth(double width, double value, bool dragging);
// readout(value) when there is a readout, else "<round(value × 100)> percent".
std::string accessibleValue(double value, const std::optional<std::string>& readout);
inline double increment(double value) { return value + kStep < 1.0 ? value + kStep : 1.0; }
inline double decrement(double value) { return value - kStep > 0.0 ? value - kStep : 0.0; }

}  // namespace SliderRules

namespace ChipRules {

struct Face {
  double height;
  double padding;
  double fontSize;
};
// Normal 28 tall, 12 padding, 12-point text; compact 24, 10, 11.5.
inline constexpr Face face(bool compact) { return compact ? Face{24, 10, 11.5} : Face{28, 12, 12}; }

}  // namespace ChipRules
