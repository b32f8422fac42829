#pragma once
// Symbols: the named symbols the views draw, each a small path of our own in a unit box
// (-0.5 … 0.5 on both axes, y down), stroked with a width that follows the weight and scaled
// by the font size the view gives it. An unknown name draws nothing. GUI thread.
#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/KitFont.hpp"

class QPainter;

namespace Symbols {

bool has(std::string_view name);
std::vector<std::string> names();
// The symbol's outline (the stroked path) at a point size, centred on the origin; empty for
// an unknown name.
QPainterPath outline(std::string_view name, double pointSize, FontWeight weight = FontWeight::regular);
// Fills the outline centred on centre.
void draw(QPainter& painter, std::string_view name, QPointF centre, double pointSize, FontWeight weight,
          const QColor& colour);

}  // namespace Symbols
