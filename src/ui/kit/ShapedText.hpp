#pragma once
// One line of painted text shaped once and drawn again from its kept layout: a label that is
// repainted many times a second (a halo passing beneath it, a meter frame) places the same
// glyphs as QPainter::drawText would, without shaping its text again. GUI thread.
#include <QRectF>
#include <QString>

class QPainter;

namespace ShapedText {

// Draws text in rect with the painter's font and pen as drawText(rect, flags, text) does, for
// single-line flags (an alignment and Qt::TextSingleLine). Other flags, and text with a tab or
// a line break, go to drawText itself.
void draw(QPainter& p, const QRectF& rect, int flags, const QString& text);

// How many layouts are kept on this thread (the tests see that a draw was served from one).
int keptLayouts();

}  // namespace ShapedText
