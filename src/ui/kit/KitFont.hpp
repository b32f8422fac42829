#pragma once
// The kit's fonts. Sizes are the design's points, which are logical (device-independent)
// pixels: kitFont(12.5) is 12.5 logical pixels high, fractional sizes kept. Weights map to
// Qt's; the sans family is "Inter", the monospaced design "DejaVu Sans Mono" (both installed
// by the deps script, so images look the same on every machine). Letter tracking is in
// points. GUI thread.
#include <QFont>
#include <QString>

enum class FontWeight { regular, medium, semibold, bold };

QString kitSansFamily();
QString kitMonoFamily();

// The screen's logical DPI (96 without a screen).
double kitLogicalDpi();

QFont kitFont(double points, FontWeight weight = FontWeight::regular, bool monospaced = false, double tracking = 0);

// A font's size in the design's points (logical pixels).
double kitPoints(const QFont& font);
FontWeight kitWeight(const QFont& font);
bool kitIsMonospaced(const QFont& font);

// The height of one line of kit text at the given size (the font's ascent plus descent).
double kitTextHeight(double points, bool monospaced = false, FontWeight weight = FontWeight::regular);
