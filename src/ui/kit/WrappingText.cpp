/*
 * Paints text that wraps to the widget's width. One const routine, layOut, does both the measuring
 * and the drawing, so heightForWidth, lineCount and paintEvent agree on where lines break. Nothing
 * is cached: each call lays the text out again from the current text, font and width.
 */
#include "ui/kit/WrappingText.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

WrappingText::WrappingText(UiContext& context, QFont font, Shade colour, double lineSpacing, int maxLines,
                           Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent),
      context_(context),
      font_(std::move(font)),
      colour_(colour),
      lineSpacing_(lineSpacing),
      maxLines_(maxLines),
      alignment_(alignment) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappingText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void WrappingText::setColour(Shade colour) {
  colour_ = colour;
  update();
}

QColor WrappingText::colour() const { return colour_.resolve(context_.currentAppearance()); }

int WrappingText::lineCount() const {
  int lines = 0;
  layOut(width(), nullptr, &lines);
  return lines;
}

int WrappingText::heightForWidth(int width) const { return int(std::ceil(layOut(width, nullptr))); }

QSize WrappingText::sizeHint() const {
  QFontMetricsF m(font_);
  return QSize(int(std::ceil(m.horizontalAdvance(text_))), int(std::ceil(m.height())));
}

QSize WrappingText::minimumSizeHint() const { return QSize(0, int(std::ceil(QFontMetricsF(font_).height()))); }

void WrappingText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour());
  p.setFont(font_);
  layOut(width(), &p);
}

double WrappingText::layOut(int width, QPainter* painter, int* lines) const {
  const double lineWidth = std::max(width, 1);
  QTextLayout layout(text_, font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  int count = 0;
  int lastStart = -1;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The line just created stays unplaced and uncounted, so the code below goes by count and not
    // by the layout's own number of lines.
    if (maxLines_ > 0 && count == maxLines_) break;
    line.setLineWidth(lineWidth);
    line.setPosition(QPointF(0, y));
    lastStart = line.textStart();
    y += line.height() + lineSpacing_;
    ++count;
  }
  layout.endLayout();
  // True when the last counted line ends before the text does: of 50 characters, a last line
  // starting at 20 with length 21 ends at 41, so the text is cut.
  const bool cut = maxLines_ > 0 && count == maxLines_ && lastStart >= 0 &&
                   layout.lineAt(count - 1).textStart() + layout.lineAt(count - 1).textLength() < text_.size();
  if (painter) {
    for (int i = 0; i < count; ++i) {
      QTextLine line = layout.lineAt(i);
      QString text = text_.mid(line.textStart(), line.textLength());
      if (cut && i == count - 1) {
        // Elides from this line's start to the end of the text; the line's own words fit and would
        // get no ellipsis.
        text = QFontMetricsF(font_).elidedText(text_.mid(line.textStart()), Qt::ElideRight, lineWidth);
      }
      // A space left at the wrap would count in the advance and shift centred or right-aligned
      // lines.
      text = text.trimmed();
      const double advance = QFontMetricsF(font_).horizontalAdvance(text);
      double x = 0;
      if (alignment_ & Qt::AlignHCenter) x = (lineWidth - advance) / 2;
      if (alignment_ & Qt::AlignRight) x = lineWidth - advance;
      painter->drawText(QPointF(x, line.y() + line.ascent()), text);
    }
  }
  if (lines) *lines = count;
  // Takes back the spacing added after the last line: three lines of 15 with spacing 4 give 57 - 4
  // = 53.
  return y > 0 ? y - lineSpacing_ : 0;
}
