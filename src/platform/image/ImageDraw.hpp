#pragma once
// ImageDraw: anti-aliased drawing of our own pictures (test art, icons) into a straight-alpha
// Image, composited source-over. Coordinates are pixels from the top-left corner; pixel (x, y)
// covers the square [x, x + 1) × [y, y + 1). Edges are anti-aliased by 4 × 4 sub-samples.
// Pure functions on the given picture; any normal thread.
#include <span>

#include "platform/image/Image.hpp"

// A colour with components 0…1, straight alpha.
struct Colour {
  double r = 0, g = 0, b = 0, a = 1;
};

struct PointF {
  double x = 0, y = 0;
};

struct RectF {
  double x = 0, y = 0, width = 0, height = 0;
};

struct GradientStop {
  double location = 0;  // 0…1 along the gradient, ascending
  Colour colour;
};

namespace ImageDraw {

// Paints every pixel with the linear gradient from `from` (location 0) to `to` (location 1);
// beyond the ends the end colours continue. Colours mix linearly in the picture's RGB.
void fillLinearGradient(Image& image, PointF from, PointF to, std::span<const GradientStop> stops);

// Fills the ellipse inscribed in rect with colour at opacity (0…1) times the colour's alpha.
void fillEllipse(Image& image, RectF rect, Colour colour, double opacity = 1);

// Fills rect with corners rounded to radius (clamped to half the shorter side).
void fillRoundedRect(Image& image, RectF rect, double radius, Colour colour, double opacity = 1);

}  // namespace ImageDraw
