#pragma once
// Colour tokens as Qt colours: a token resolved for an appearance, with the opacity a view
// applies where it uses it (multiplied into the token's own alpha). Any thread.
#include <QColor>

#include "uilogic/ColourTokens.hpp"

inline QColor toQColor(const Rgba& c, double opacity = 1.0) {
  return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a * opacity));
}

inline QColor tokenColour(const ColourToken& token, Appearance appearance, double opacity = 1.0) {
  return toQColor(token.resolve(appearance), opacity);
}

// A token with the opacity a host applies, resolved when it is drawn (so it follows the
// appearance).
struct Shade {
  const ColourToken* token = &D::ink;
  double opacity = 1.0;

  QColor resolve(Appearance appearance) const { return tokenColour(*token, appearance, opacity); }
};
