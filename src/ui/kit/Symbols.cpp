/*
 * Keeps a table of named line drawings and turns them into filled shapes at a wanted size and
 * weight. Each entry is a function that builds its centre line in a unit box around (0, 0), with y
 * growing downwards. outline() looks the name up, scales the line, strokes it and, for names
 * ending in ".fill", adds the enclosed area; draw() paints that result around a given centre.
 * Nothing but the table is kept between calls, so every draw builds its path again.
 */
#include "ui/kit/Symbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <functional>
#include <map>

namespace {

// A symbol: its centre line in the unit box, stroked at draw time.
using Maker = std::function<QPainterPath()>;

// Built on the first call and constant afterwards, so iterators into it stay valid. std::less<>
// lets find() take a string_view without making a std::string.
const std::map<std::string, Maker, std::less<>>& registry() {
  static const std::map<std::string, Maker, std::less<>> symbols = {
      {"checkmark",
       [] {
         QPainterPath p;
         p.moveTo(-0.34, 0.02);
         p.lineTo(-0.1, 0.28);
         p.lineTo(0.36, -0.3);
         return p;
       }},
      // The chrome bar's symbols.
      {"speaker.wave.2",
       [] {
         QPainterPath p;
         p.moveTo(-0.46, -0.1);  // the speaker's box and cone
         p.lineTo(-0.3, -0.1);
         p.lineTo(-0.08, -0.3);
         p.lineTo(-0.08, 0.3);
         p.lineTo(-0.3, 0.1);
         p.lineTo(-0.46, 0.1);
         p.closeSubpath();
         p.moveTo(0.08, -0.14);  // two waves
         p.quadTo(0.18, 0, 0.08, 0.14);
         p.moveTo(0.22, -0.28);
         p.quadTo(0.42, 0, 0.22, 0.28);
         return p;
       }},
      {"xmark",
       [] {
         QPainterPath p;
         p.moveTo(-0.3, -0.3);
         p.lineTo(0.3, 0.3);
         p.moveTo(0.3, -0.3);
         p.lineTo(-0.3, 0.3);
         return p;
       }},
      {"waveform",
       [] {
         QPainterPath p;
         // Full bar lengths, halved above and below the middle: 0.84 runs from -0.42 to 0.42. The
         // loop count must match the number of entries.
         const double heights[] = {0.16, 0.4, 0.7, 0.46, 0.84, 0.36, 0.2};
         for (int i = 0; i < 7; ++i) {
           const double x = -0.42 + i * 0.14;
           p.moveTo(x, -heights[i] / 2);
           p.lineTo(x, heights[i] / 2);
         }
         return p;
       }},
      {"slider.horizontal.3",
       [] {
         QPainterPath p;
         // Knob positions along each track. Even at the thinnest stroke (0.085) the ring's hole
         // has a radius of 0.08 - 0.0425 = 0.0375, and the track through it covers 0.0425 to each
         // side, so the knobs come out solid.
         const double knobs[] = {0.18, -0.2, 0.06};
         for (int i = 0; i < 3; ++i) {
           const double y = -0.3 + i * 0.3;
           p.moveTo(-0.44, y);
           p.lineTo(0.44, y);
           p.addEllipse(QPointF(knobs[i], y), 0.08, 0.08);
         }
         return p;
       }},
      {"chart.xyaxis.line",
       [] {
         QPainterPath p;
         p.moveTo(-0.42, -0.42);  // the axes
         p.lineTo(-0.42, 0.42);
         p.lineTo(0.44, 0.42);
         p.moveTo(-0.3, 0.2);  // the line
         p.lineTo(-0.08, -0.06);
         p.lineTo(0.1, 0.08);
         p.lineTo(0.38, -0.3);
         return p;
       }},
      // The utility buttons' symbols.
      {"list.bullet.rectangle",
       [] {
         QPainterPath p;
         p.addRoundedRect(QRectF(-0.46, -0.36, 0.92, 0.72), 0.1, 0.1);
         for (int i = 0; i < 3; ++i) {
           const double y = -0.16 + i * 0.16;
           // The radius is smaller than half of the thinnest stroke (0.0425), so stroking leaves
           // no hole and the bullet is a solid dot.
           p.addEllipse(QPointF(-0.24, y), 0.025, 0.025);
           p.moveTo(-0.12, y);
           p.lineTo(0.28, y);
         }
         return p;
       }},
      {"square.stack.3d.up",
       [] {
         QPainterPath p;
         p.moveTo(0, -0.42);  // the top square, seen from above
         p.lineTo(0.42, -0.2);
         p.lineTo(0, 0.02);
         p.lineTo(-0.42, -0.2);
         p.closeSubpath();
         // Each layer repeats the square's two lower edges, moved down by 0.2 and then by 0.4;
         // keep the three in step when changing one.
         p.moveTo(-0.42, 0.0);  // two layers below it
         p.lineTo(0, 0.22);
         p.lineTo(0.42, 0.0);
         p.moveTo(-0.42, 0.2);
         p.lineTo(0, 0.42);
         p.lineTo(0.42, 0.2);
         return p;
       }},
      {"iphone.radiowaves.left.and.right",
       [] {
         QPainterPath p;
         p.addRoundedRect(QRectF(-0.14, -0.34, 0.28, 0.68), 0.06, 0.06);
         p.moveTo(-0.26, -0.16);
         p.quadTo(-0.36, 0, -0.26, 0.16);
         p.moveTo(0.26, -0.16);
         p.quadTo(0.36, 0, 0.26, 0.16);
         p.moveTo(-0.38, -0.28);
         // The control point lies outside the unit box, but a quadratic curve only goes halfway
         // towards it: the wave reaches 0.5 * 0.38 + 0.5 * 0.54 = 0.46 from the centre.
         p.quadTo(-0.54, 0, -0.38, 0.28);
         p.moveTo(0.38, -0.28);
         p.quadTo(0.54, 0, 0.38, 0.28);
         return p;
       }},
      {"tv",
       [] {
         QPainterPath p;
         p.addRoundedRect(QRectF(-0.46, -0.32, 0.92, 0.56), 0.08, 0.08);
         p.moveTo(-0.2, 0.38);
         p.lineTo(0.2, 0.38);
         return p;
       }},
      {"tv.fill",
       [] {
         QPainterPath p;
         p.addRoundedRect(QRectF(-0.46, -0.32, 0.92, 0.56), 0.08, 0.08);
         // Filled: rows across the screen close it when stroked.
         for (double y = -0.26; y < 0.2; y += 0.06) {
           // Rows are 0.06 apart and the thinnest stroke is 0.085 wide, so neighbouring rows
           // overlap and leave no gaps.
           p.moveTo(-0.4, y);
           p.lineTo(0.4, y);
         }
         p.moveTo(-0.2, 0.38);
         p.lineTo(0.2, 0.38);
         return p;
       }},
      // A ring with a crosshair whose arms stop short of the centre.
      {"scope",
       [] {
         QPainterPath p;
         p.addEllipse(QPointF(0, 0), 0.32, 0.32);
         // Only the first element spells out std::pair; the list's type is deduced from it, and
         // the braced ones convert to it.
         for (const auto& [a, b] : {std::pair{QPointF(0, -0.46), QPointF(0, -0.14)}, {QPointF(0, 0.14), QPointF(0, 0.46)},
                                    {QPointF(-0.46, 0), QPointF(-0.14, 0)}, {QPointF(0.14, 0), QPointF(0.46, 0)}}) {
           p.moveTo(a);
           p.lineTo(b);
         }
         return p;
       }},
      // Three vertical tracks, each with a short knob at a different height.
      {"slider.vertical.3",
       [] {
         QPainterPath p;
         const double knob[] = {0.14, -0.18, 0.06};
         for (int i = 0; i < 3; ++i) {
           const double x = -0.3 + 0.3 * i;
           p.moveTo(x, -0.42);
           p.lineTo(x, 0.42);
           p.moveTo(x - 0.1, knob[i]);
           p.lineTo(x + 0.1, knob[i]);
         }
         return p;
       }},
      // Two arcs chasing each other round a circle, each ending in an arrowhead.
      {"arrow.triangle.2.circlepath",
       [] {
         QPainterPath p;
         const QRectF circle(-0.34, -0.34, 0.68, 0.68);
         // Qt measures angles anticlockwise from three o'clock, so the negative sweep runs
         // clockwise, from 200 to 50 degrees over the top. arcMoveTo() comes first because arcTo()
         // would otherwise join the current point to the arc with a straight line.
         p.arcMoveTo(circle, 200);
         p.arcTo(circle, 200, -150);
         p.moveTo(0.34 - 0.13, -0.03);
         p.lineTo(0.34, 0.08);
         p.lineTo(0.34 + 0.09, -0.05);
         // The second half is the first turned by 180 degrees: the start angle drops from 200 to
         // 20 and the arrowhead's coordinates change sign.
         p.arcMoveTo(circle, 20);
         p.arcTo(circle, 20, -150);
         p.moveTo(-0.34 + 0.13, 0.03);
         p.lineTo(-0.34, -0.08);
         p.lineTo(-0.34 - 0.09, 0.05);
         return p;
       }},
      // The tray icon: two speaker cabinets, the nearer one in front.
      {"hifispeaker.2.fill",
       [] {
         QPainterPath p;
         p.addRoundedRect(QRectF(-0.44, -0.34, 0.36, 0.7), 0.06, 0.06);
         p.addRoundedRect(QRectF(-0.02, -0.44, 0.46, 0.88), 0.07, 0.07);
         return p;
       }},
      // The transport symbols. A ".fill" symbol's outline is filled as well as stroked.
      {"play.fill",
       [] {
         QPainterPath p;
         p.moveTo(-0.26, -0.36);
         p.lineTo(0.36, 0);
         p.lineTo(-0.26, 0.36);
         // Closing matters for the stroke: an open path would get no line along the back edge and
         // no round joins at its ends.
         p.closeSubpath();
         return p;
       }},
      {"pause.fill",
       [] {
         QPainterPath p;
         // Stroking widens both bars, so the gap of 0.24 between them shrinks to 0.155 at regular
         // weight and 0.11 at bold.
         p.addRect(-0.3, -0.36, 0.18, 0.72);
         p.addRect(0.12, -0.36, 0.18, 0.72);
         return p;
       }},
      {"forward.fill",
       [] {
         QPainterPath p;
         for (double x : {-0.42, 0.0}) {
           p.moveTo(x, -0.3);
           p.lineTo(x + 0.42, 0);
           p.lineTo(x, 0.3);
           p.closeSubpath();
         }
         return p;
       }},
      {"backward.fill",
       [] {
         QPainterPath p;
         for (double x : {0.42, 0.0}) {
           p.moveTo(x, -0.3);
           p.lineTo(x - 0.42, 0);
           p.lineTo(x, 0.3);
           p.closeSubpath();
         }
         return p;
       }},
      {"shuffle",
       [] {
         QPainterPath p;
         p.moveTo(-0.42, -0.24);
         p.cubicTo(0.0, -0.24, 0.0, 0.24, 0.36, 0.24);
         p.moveTo(-0.42, 0.24);
         p.cubicTo(0.0, 0.24, 0.0, -0.24, 0.36, -0.24);
         // One arrowhead for each curve's right end, its tip at 0.38, just past the curve's end at
         // 0.36.
         for (double y : {-0.24, 0.24}) {
           p.moveTo(0.24, y - 0.12);
           p.lineTo(0.38, y);
           p.lineTo(0.24, y + 0.12);
         }
         return p;
       }},
      {"repeat",
       [] {
         QPainterPath p;
         p.moveTo(-0.36, 0.04);
         p.lineTo(-0.36, -0.18);
         p.lineTo(0.32, -0.18);
         p.moveTo(0.2, -0.3);
         p.lineTo(0.34, -0.18);
         p.lineTo(0.2, -0.06);
         // The lower half is the upper one turned by 180 degrees, so a change to either needs the
         // same change with opposite signs in the other.
         p.moveTo(0.36, -0.04);
         p.lineTo(0.36, 0.18);
         p.lineTo(-0.32, 0.18);
         p.moveTo(-0.2, 0.06);
         p.lineTo(-0.34, 0.18);
         p.lineTo(-0.2, 0.3);
         return p;
       }},
      {"chevron.down",
       [] {
         QPainterPath p;
         p.moveTo(-0.36, -0.16);
         p.lineTo(0, 0.2);
         p.lineTo(0.36, -0.16);
         return p;
       }},
      {"chevron.right",
       [] {
         QPainterPath p;
         // The same points as "chevron.down" with x and y exchanged, which keeps the two the same
         // size.
         p.moveTo(-0.16, -0.36);
         p.lineTo(0.2, 0);
         p.lineTo(-0.16, 0.36);
         return p;
       }},
      {"plus",
       [] {
         QPainterPath p;
         p.moveTo(-0.36, 0);
         p.lineTo(0.36, 0);
         p.moveTo(0, -0.36);
         p.lineTo(0, 0.36);
         return p;
       }},
  };
  return symbols;
}

// Stroke width as a fraction of the point size, by weight.
double strokeFraction(FontWeight weight) {
  switch (weight) {
    case FontWeight::regular: return 0.085;
    case FontWeight::medium: return 0.1;
    case FontWeight::semibold: return 0.115;
    case FontWeight::bold: return 0.13;
  }
  // Reached only by a value outside the listed weights, which then strokes as regular.
  return 0.085;
}

}  // namespace

namespace Symbols {

bool has(std::string_view name) { return registry().find(name) != registry().end(); }

// The names come out sorted, since the map is ordered by key.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& [name, maker] : registry()) out.push_back(name);
  return out;
}

// The outline is centred on (0, 0), in the units of pointSize; an unknown name gives an empty
// path. The stroke adds half its width around the line, so a symbol can pass the pointSize box:
// "tv" at 20 points, bold, reaches 0.46 * 20 + 1.3 = 10.5 from the centre.
QPainterPath outline(std::string_view name, double pointSize, FontWeight weight) {
  auto it = registry().find(name);
  if (it == registry().end()) return {};
  QPainterPath line = it->second();
  QTransform scale = QTransform::fromScale(pointSize, pointSize);
  QPainterPathStroker stroker;
  stroker.setWidth(strokeFraction(weight) * pointSize);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  // Scaled before stroking, because the stroker flattens curves to a fixed tolerance in path
  // units, which would be coarse within a unit box.
  const QPainterPath scaled = scale.map(line);
  QPainterPath stroke = stroker.createStroke(scaled);
  // The stroke covers only a band along the line; the union adds the inside. The name alone
  // decides this, so a new solid symbol needs the ".fill" ending.
  if (name.ends_with(".fill")) stroke = stroke.united(scaled);
  // Merges the overlapping pieces where lines cross into one shape without inner edges.
  return stroke.simplified();
}

void draw(QPainter& painter, std::string_view name, QPointF centre, double pointSize, FontWeight weight,
          const QColor& colour) {
  QPainterPath path = outline(name, pointSize, weight);
  // Returns before save(), so an unknown name leaves the painter untouched and save and restore
  // stay paired.
  if (path.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(centre);
  painter.fillPath(path, colour);
  painter.restore();
}

}  // namespace Symbols
