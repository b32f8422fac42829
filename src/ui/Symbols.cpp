/*
 * Draws named line symbols: a maker gives the centre line in a unit box around the origin, outline
 * scales and strokes it into a closed shape, and draw fills that shape around a given centre. An
 * unknown name yields an empty path, so nothing is painted.
 */
#include "ui/Symbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <functional>
#include <map>

namespace {

// A symbol: its centre line in the unit box, stroked at draw time.
using Maker = std::function<QPainterPath()>;

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string.
const std::map<std::string, Maker, std::less<>>& registry() {
  static const std::map<std::string, Maker, std::less<>> symbols = {
      {"checkmark",
       [] {
         QPainterPath p;
         p.moveTo(-0.34, 0.02);
         // The tick's corner, below the origin since y grows downwards: at point size 20 it lands
         // at (-2, 5.6).
         p.lineTo(-0.1, 0.28);
         p.lineTo(0.36, -0.3);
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
  return 0.085;
}

}  // namespace

namespace Symbols {

bool has(std::string_view name) { return registry().find(name) != registry().end(); }

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& [name, maker] : registry()) out.push_back(name);
  return out;
}

QPainterPath outline(std::string_view name, double pointSize, FontWeight weight) {
  auto it = registry().find(name);
  if (it == registry().end()) return {};
  QPainterPath line = it->second();
  QTransform scale = QTransform::fromScale(pointSize, pointSize);
  QPainterPathStroker stroker;
  // The line is scaled before stroking, so the width is in final units: regular at size 20 gives
  // 0.085 × 20 = 1.7.
  stroker.setWidth(strokeFraction(weight) * pointSize);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  return stroker.createStroke(scale.map(line)).simplified();
}

void draw(QPainter& painter, std::string_view name, QPointF centre, double pointSize, FontWeight weight,
          const QColor& colour) {
  QPainterPath path = outline(name, pointSize, weight);
  if (path.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(centre);
  painter.fillPath(path, colour);
  painter.restore();
}

}  // namespace Symbols
