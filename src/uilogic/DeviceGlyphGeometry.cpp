/*
 * Builds the line drawing of a device as a list of marks scaled from one width. The height follows
 * from that width and most coordinates are fractions of the two, so a glyph keeps its proportions
 * at different sizes. Each case appends the body first, then the details laid over or around it.
 */
#include "uilogic/DeviceGlyphGeometry.hpp"

namespace DeviceGlyphGeometry {

namespace {

Mark body(Rect r, double corner) { return Mark{Mark::Shape::roundedRect, r, corner}; }

Mark circle(double cx, double cy, double radius) {
  return Mark{Mark::Shape::circle, Rect{cx - radius, cy - radius, 2 * radius, 2 * radius}};
}

Mark line(double x1, double y1, double x2, double y2) {
  Mark m;
  m.shape = Mark::Shape::line;
  m.x1 = x1;
  m.y1 = y1;
  m.x2 = x2;
  m.y2 = y2;
  return m;
}

}  // namespace

Glyph glyph(DeviceKind kind, double width) {
  const double w = width;
  const double h = width * kHeightRatio;
  Glyph g{w, h, {}};
  auto& out = g.marks;
  switch (kind) {
    case DeviceKind::portable: {
      const Rect r{0.06 * w, 0.24 * h, 0.88 * w, 0.52 * h};
      // A corner of half the height turns the body into a capsule: width 100 gives a canvas 46
      // high, a body 23.92 high and a corner of 11.96.
      out.push_back(body(r, r.height * 0.5));
      const double e = 0.26 * r.height;
      out.push_back(circle(r.minX() + 0.22 * r.width, r.midY(), e));
      out.push_back(circle(r.maxX() - 0.22 * r.width, r.midY(), e));
      for (double dx : {-0.055 * w, 0.0, 0.055 * w}) {
        out.push_back(line(r.midX() + dx, r.midY() - 0.7 * e, r.midX() + dx, r.midY() + 0.7 * e));
      }
      break;
    }
    case DeviceKind::laptop:
      // The corner here is a fixed length, so it does not shrink with the glyph.
      out.push_back(body(Rect{0.18 * w, 0.18 * h, 0.64 * w, 0.44 * h}, 3));
      out.push_back(line(0.08 * w, 0.72 * h, 0.92 * w, 0.72 * h));
      // Runs along the body's bottom edge, since 0.18 h + 0.44 h = 0.62 h.
      out.push_back(line(0.18 * w, 0.62 * h, 0.82 * w, 0.62 * h));
      break;
    case DeviceKind::homepod: {
      const Rect r{0.3 * w, 0.26 * h, 0.4 * w, 0.5 * h};
      out.push_back(body(r, r.width * 0.42));
      // The box starts 0.03 h above the body's top edge and ends 0.07 h below it, so the ellipse
      // straddles that edge.
      out.push_back(Mark{Mark::Shape::ellipse, Rect{r.minX() + 0.16 * r.width, r.minY() - 0.03 * h, 0.68 * r.width, 0.1 * h}});
      break;
    }
    case DeviceKind::soundbar: {
      const Rect r{0.03 * w, 0.36 * h, 0.94 * w, 0.28 * h};
      out.push_back(body(r, 4));
      for (int i = 0; i < 7; ++i) {
        // Places the seven lines from 16 % to 82 % of the body's width.
        const double x = r.minX() + r.width * (0.16 + 0.11 * i);
        out.push_back(line(x, r.minY() + 0.3 * r.height, x, r.maxY() - 0.3 * r.height));
      }
      break;
    }
    case DeviceKind::mini: {
      const Rect r{0.3 * w, 0.28 * h, 0.4 * w, 0.44 * h};
      out.push_back(body(r, 5));
      out.push_back(circle(r.midX(), r.midY(), 0.22 * r.width));
      break;
    }
    case DeviceKind::woofer: {
      const Rect r{0.24 * w, 0.22 * h, 0.52 * w, 0.56 * h};
      out.push_back(body(r, 5));
      const double cone = 0.3 * r.width;
      out.push_back(circle(r.midX(), r.midY(), cone));
      out.push_back(circle(r.midX(), r.midY(), 0.34 * cone));
      break;
    }
  }
  return g;
}

}  // namespace DeviceGlyphGeometry
