#pragma once
// StageDrawing: what the stage's painters share: its fonts and measures, the tint of a stage
// colour token, the inside stroke and single-line text. GUI thread.
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>
#include <optional>

#include "platform/MainLoop.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/StageRules.hpp"

namespace StageDrawing {

namespace R = StageRules;

inline QColor tint(const UiContext& ctx, const R::Tint& t, double opacity = 1.0) {
  return ctx.colour(*t.token, t.opacity * opacity);
}

inline constexpr double kCorner = 16;
inline constexpr double kChromePad = 18;
inline constexpr double kChromeSpacing = 14;
inline constexpr double kKeyLeading = 20;
inline constexpr double kKeyBottom = 16;
inline constexpr double kPromptMaxWidth = 360;
inline constexpr double kPromptPad = 24;

inline QFont badgeFont() { return kitFont(10.5, FontWeight::medium, true, 1.47); }
inline QFont nameFont() { return kitFont(12.5, FontWeight::semibold); }
inline QFont metaFont() { return kitFont(10, FontWeight::regular, true); }
inline QFont trimFont() { return kitFont(10, FontWeight::regular, true); }
inline QFont stateFont() { return kitFont(9, FontWeight::regular, true); }
inline QFont youFont() { return kitFont(9.5, FontWeight::regular, true, 1.52); }
inline QFont keyFont() { return kitFont(10.5, FontWeight::regular, true); }

inline double lineHeight(const QFont& font) { return QFontMetricsF(font).height(); }


// A pen stroked inside a shape's edge: the caller insets the shape by half the width.
inline QPen strokePen(const QColor& colour, double width, std::optional<double> dash = std::nullopt) {
  QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  if (dash) pen.setDashPattern({*dash / width, *dash / width});
  return pen;
}

inline void drawTextAt(QPainter& p, const QFont& font, const QColor& colour, const QRectF& rect, int flags,
                const QString& text) {
  p.setFont(font);
  p.setPen(colour);
  p.drawText(rect, flags | Qt::TextSingleLine | Qt::TextDontClip, text);
}

// The stage's clock: the main loop's. A stage that is repainted or torn down after the loop is
// gone reads the last time the loop gave (its halos stand still) and never calls into it.
inline double now() {
  static double last = 0;
  if (MainLoop::hasMain()) last = MainLoop::main().now();
  return last;
}

}  // namespace StageDrawing
