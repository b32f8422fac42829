#pragma once
// The device glyph's drawing, without a toolkit: for a device kind and a width, the canvas
// (width × 0.46 width) and the marks in drawing order (the body first). Each mark is stroked on
// its own; nothing is filled. Any thread.
#include <vector>

#include "model/DeviceKind.hpp"

namespace DeviceGlyphGeometry {

inline constexpr double kHeightRatio = 0.46;
inline constexpr double kStrokeWidth = 1.5;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool operator==(const Rect&) const = default;
};

struct Mark {
  enum class Shape { roundedRect, circle, ellipse, line };
  Shape shape = Shape::line;
  Rect rect;          // the rounded rectangle, or the box of a circle or an ellipse
  double corner = 0;  // rounded rectangles
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // lines
};

struct Glyph {
  double width = 0;
  double height = 0;
  std::vector<Mark> marks;
};

Glyph glyph(DeviceKind kind, double width);

}  // namespace DeviceGlyphGeometry
