#include "ui/kit/ShapedText.hpp"

#include <QFontMetricsF>
#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QTextLayout>
#include <memory>

namespace {

constexpr int kLineFlags = Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask | Qt::TextSingleLine | Qt::TextDontClip;
constexpr qsizetype kKeptLayouts = 256;  // labels on screen at once, with room to spare

struct Shaped {
  std::shared_ptr<QTextLayout> layout;  // shared: the table copies its entries
  double width = 0;   // the widest line's natural width
  double height = 0;  // the line's ascent and descent, unrounded
};

struct Key {
  QString text;
  QString font;
  int dpi = 0;
  bool operator==(const Key&) const = default;
};

size_t qHash(const Key& k, size_t seed = 0) { return qHashMulti(seed, k.text, k.font, k.dpi); }

// Text drawText lays out as one plain line: no tab, break or length variant, and no space at
// either end (alignment counts leading and trailing spaces its own way).
bool plainLine(int flags, const QString& text) {
  if (flags & ~kLineFlags || flags & (Qt::AlignJustify | Qt::AlignAbsolute)) return false;
  if (text.front().isSpace() || text.back().isSpace()) return false;
  for (QChar c : text) {
    if (c == u'\t' || c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator ||
        c == QChar(ushort(0x9c))) {
      return false;
    }
  }
  return true;
}

// Lays text out as drawText's single-line path does: one line of unbounded width at the top.
Shaped shape(const QString& text, const QFont& font) {
  Shaped s;
  s.layout = std::make_shared<QTextLayout>(text, font);
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  s.layout->setTextOption(option);
  s.layout->setCacheEnabled(true);
  s.layout->beginLayout();
  for (QTextLine line = s.layout->createLine(); line.isValid(); line = s.layout->createLine()) {
    line.setLineWidth(0x01000000);
    line.setPosition(QPointF(0, s.height));
    s.height += line.ascent() + line.descent();
    s.width = std::max(s.width, line.naturalTextWidth());
  }
  s.layout->endLayout();
  return s;
}

QHash<Key, Shaped>& keptTable() {
  thread_local QHash<Key, Shaped> kept;
  return kept;
}

}  // namespace

int ShapedText::keptLayouts() { return int(keptTable().size()); }

void ShapedText::draw(QPainter& p, const QRectF& rect, int flags, const QString& text) {
  if (text.isEmpty()) return;
  // Left to right only: drawText mirrors the alignment for right-to-left painters. A painter's
  // direction is automatic unless set (so on every widget): drawText then takes the direction
  // from the text.
  const Qt::LayoutDirection direction = p.layoutDirection() == Qt::LayoutDirectionAuto
                                            ? (text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight)
                                            : p.layoutDirection();
  if (direction != Qt::LeftToRight || !plainLine(flags, text)) {
    p.drawText(rect, flags, text);
    return;
  }
  QHash<Key, Shaped>& kept = keptTable();
  const QFont& font = p.font();  // already resolved for the painter's device
  // A font's key is a description made anew on every call: kept for the font last seen.
  thread_local QFont lastFont;
  thread_local QString lastKey;
  if (lastKey.isEmpty() || !(font == lastFont)) {
    lastFont = font;
    lastKey = font.key();
  }
  Key key{text, lastKey, p.device() ? p.device()->logicalDpiY() : 0};
  auto it = kept.find(key);
  if (it == kept.end()) {
    if (kept.size() >= kKeptLayouts) kept.clear();
    it = kept.insert(key, shape(text, font));
  }
  const Shaped& s = *it;
  double yoff = 0;
  if (flags & Qt::AlignBottom) yoff = rect.height() - s.height;
  else if (flags & Qt::AlignVCenter) yoff = (rect.height() - s.height) / 2;
  // A line that does not fit rect is clipped to it, as drawText clips it (a single line is
  // never wrapped).
  double boundsX = 0;
  if (flags & Qt::AlignRight) boundsX = rect.width() - s.width;
  else if (flags & Qt::AlignHCenter) boundsX = (rect.width() - s.width) / 2;
  const bool clip = !(flags & Qt::TextDontClip) &&
                    !rect.contains(QRectF(rect.x() + boundsX, rect.y() + yoff, s.width, s.height));
  if (clip) {
    p.save();
    p.setClipRect(rect, Qt::IntersectClip);
  }
  for (int i = 0; i < s.layout->lineCount(); ++i) {
    const QTextLine line = s.layout->lineAt(i);
    const double advance = line.horizontalAdvance();
    double xoff = 0;
    if (flags & Qt::AlignRight) xoff = rect.width() - advance;
    else if (flags & Qt::AlignHCenter) xoff = (rect.width() - advance) / 2;
    line.draw(&p, QPointF(rect.x() + xoff, rect.y() + yoff));
  }
  if (clip) p.restore();
}
