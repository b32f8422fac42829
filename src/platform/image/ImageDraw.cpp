/*
 * Paints gradients, ellipses and rounded rectangles into a picture, pixel by pixel and clipped to
 * its edges. The two shapes go to one shared filler as a bounding box and an inside test, which it
 * turns into a coverage from 0 to 1; the gradient works out a colour at each pixel centre instead.
 * Both end in the same source-over step, which reads the pixel's present bytes and writes the mix
 * back, so the order of calls decides what lies on top.
 */
#include "platform/image/ImageDraw.hpp"

#include <algorithm>
#include <cmath>

namespace {

// 4 per axis makes 16 samples a pixel, so edge coverage moves in steps of 1/16.
constexpr int kSubSamples = 4;  // per axis

// Source-over of a straight colour with the given alpha onto one straight-alpha pixel.
void blend(uint8_t* p, const Colour& c, double alpha) {
  if (alpha <= 0) return;
  // An opaque source hides what was there, so the old bytes need not be read.
  if (alpha >= 1) {
    p[0] = static_cast<uint8_t>(std::lround(std::clamp(c.r, 0.0, 1.0) * 255));
    p[1] = static_cast<uint8_t>(std::lround(std::clamp(c.g, 0.0, 1.0) * 255));
    p[2] = static_cast<uint8_t>(std::lround(std::clamp(c.b, 0.0, 1.0) * 255));
    p[3] = 255;
    return;
  }
  const double da = p[3] / 255.0;
  const double oa = alpha + da * (1 - alpha);
  if (oa <= 0) return;
  // The share of the old colour that still shows. Half-opaque black over an opaque byte of 200 has
  // oa 1 and keep 0.5, which gives 100. Over a fully transparent pixel keep is 0 and the source
  // colour is taken whole.
  const double keep = da * (1 - alpha);
  const double src[3] = {c.r, c.g, c.b};
  for (int i = 0; i < 3; ++i) {
    // The sum is premultiplied; dividing by oa makes it straight again.
    const double v = (std::clamp(src[i], 0.0, 1.0) * alpha + p[i] / 255.0 * keep) / oa;
    p[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  }
  p[3] = static_cast<uint8_t>(std::lround(std::clamp(oa, 0.0, 1.0) * 255));
}

// Fills a convex shape given by its inside test within its bounding box. A pixel whose four
// corners are inside is wholly inside (the shape is convex); the others count sub-samples.
template <class Inside>
void fillConvex(Image& image, RectF box, const Colour& colour, double opacity, Inside inside) {
  // Written as negated comparisons so that a NaN side is turned away too.
  if (image.empty() || !(box.width > 0) || !(box.height > 0)) return;
  const double alpha = std::clamp(colour.a, 0.0, 1.0) * std::clamp(opacity, 0.0, 1.0);
  if (alpha <= 0) return;
  // The box is widened to whole pixels: x 2.3 with width 4 ends at 6.3, so columns 2 to 6 are
  // visited.
  const int x0 = std::max(0, static_cast<int>(std::floor(std::max(box.x, -1.0))));
  const int y0 = std::max(0, static_cast<int>(std::floor(std::max(box.y, -1.0))));
  const int x1 = std::min(image.width, static_cast<int>(std::ceil(std::min(box.x + box.width, image.width + 1.0))));
  const int y1 = std::min(image.height, static_cast<int>(std::ceil(std::min(box.y + box.height, image.height + 1.0))));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      double coverage;
      if (inside(x, y) && inside(x + 1, y) && inside(x, y + 1) && inside(x + 1, y + 1)) {
        coverage = 1;
      } else {
        int hits = 0;
        for (int j = 0; j < kSubSamples; ++j)
          for (int i = 0; i < kSubSamples; ++i)
            hits += inside(x + (i + 0.5) / kSubSamples, y + (j + 0.5) / kSubSamples) ? 1 : 0;
        coverage = static_cast<double>(hits) / (kSubSamples * kSubSamples);
      }
      if (coverage > 0) blend(image.pixel(x, y), colour, alpha * coverage);
    }
  }
}

// Needs at least one stop, in ascending order. With stops at 0.2 and 0.6, t 0.3 mixes a quarter of
// the second colour into the first. Two stops at one location make a hard edge: the earlier colour
// holds up to and at it, the later one starts just past it.
Colour colourAt(std::span<const GradientStop> stops, double t) {
  if (t <= stops.front().location) return stops.front().colour;
  for (size_t i = 1; i < stops.size(); ++i) {
    if (t <= stops[i].location) {
      const GradientStop& a = stops[i - 1];
      const GradientStop& b = stops[i];
      const double span = b.location - a.location;
      const double f = span > 0 ? (t - a.location) / span : 1;
      return {a.colour.r + (b.colour.r - a.colour.r) * f, a.colour.g + (b.colour.g - a.colour.g) * f,
              a.colour.b + (b.colour.b - a.colour.b) * f, a.colour.a + (b.colour.a - a.colour.a) * f};
    }
  }
  return stops.back().colour;
}

}  // namespace

namespace ImageDraw {

void fillLinearGradient(Image& image, PointF from, PointF to, std::span<const GradientStop> stops) {
  if (image.empty() || stops.empty()) return;
  const double dx = to.x - from.x, dy = to.y - from.y;
  const double length2 = dx * dx + dy * dy;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double px = x + 0.5 - from.x, py = y + 0.5 - from.y;
      // Projects the pixel centre onto the line. From (0, 0) to (10, 0), column 2 has px 2.5 and t
      // 25 / 100 = 0.25. When both points coincide t is 0, which avoids a division by zero.
      const double t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
      const Colour c = colourAt(stops, t);
      blend(image.pixel(x, y), c, std::clamp(c.a, 0.0, 1.0));
    }
  }
}

void fillEllipse(Image& image, RectF rect, Colour colour, double opacity) {
  const double cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
  const double rx = rect.width / 2, ry = rect.height / 2;
  fillConvex(image, rect, colour, opacity, [&](double x, double y) {
    // Scales the ellipse to a unit circle. A zero radius is never divided by, because fillConvex
    // returns on an empty box before it calls the test.
    const double u = (x - cx) / rx, v = (y - cy) / ry;
    return u * u + v * v <= 1;
  });
}

void fillRoundedRect(Image& image, RectF rect, double radius, Colour colour, double opacity) {
  const double r = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
  const double left = rect.x + r, right = rect.x + rect.width - r;
  const double top = rect.y + r, bottom = rect.y + rect.height - r;
  fillConvex(image, rect, colour, opacity, [&](double x, double y) {
    if (x < rect.x || x > rect.x + rect.width || y < rect.y || y > rect.y + rect.height) return false;
    // Distance from the inner rectangle whose corners the arcs are centred on.
    const double ox = x < left ? left - x : (x > right ? x - right : 0);
    // Both offsets are above 0 only near a corner. With r 5, offsets 4 and 3 give 25 and are
    // inside, while 4 and 4 give 32 and are outside.
    const double oy = y < top ? top - y : (y > bottom ? y - bottom : 0);
    return ox * ox + oy * oy <= r * r;
  });
}

}  // namespace ImageDraw
