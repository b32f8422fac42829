#include "ui/Symbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <functional>
#include <map>

namespace {

// A symbol: its centre line in the unit box, stroked at draw time.
using Maker = std::function<QPainterPath()>;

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
      // The transport symbols. A ".fill" symbol's outline is filled as well as stroked.
      {"play.fill",
       [] {
         QPainterPath p;
         p.moveTo(-0.26, -0.36);
         p.lineTo(0.36, 0);
         p.lineTo(-0.26, 0.36);
         p.closeSubpath();
         return p;
       }},
      {"pause.fill",
       [] {
         QPainterPath p;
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
         p.moveTo(0.36, -0.04);
         p.lineTo(0.36, 0.18);
         p.lineTo(-0.32, 0.18);
         p.moveTo(-0.2, 0.06);
         p.lineTo(-0.34, 0.18);
         p.lineTo(-0.2, 0.3);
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
  stroker.setWidth(strokeFraction(weight) * pointSize);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  const QPainterPath scaled = scale.map(line);
  QPainterPath stroke = stroker.createStroke(scaled);
  if (name.ends_with(".fill")) stroke = stroke.united(scaled);
  return stroke.simplified();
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
