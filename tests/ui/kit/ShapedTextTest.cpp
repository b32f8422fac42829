// Shaped text: a kept layout draws the very pixels drawText draws, on a widget's ratio-2 backing.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/ShapedText.hpp"

namespace {

QImage drawn(const QFont& font, const QRectF& rect, int flags, const QString& text, bool shaped, qreal ratio,
             Qt::LayoutDirection direction) {
  QImage image(QSize(160, 48) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setLayoutDirection(direction);
  p.setFont(font);
  p.setPen(QColor(30, 40, 50, 200));
  if (shaped) ShapedText::draw(p, rect, flags, text);
  else p.drawText(rect, flags, text);
  return image;
}

}  // namespace

TEST(ShapedText, DrawsTheSamePixelsAsDrawText) {
  uiApplication();
  struct Case {
    const char* text;
    QFont font;
    QRectF rect;
    int flags;
  };
  const int line = Qt::TextSingleLine;
  const Case cases[] = {
      {"Select all", kitFont(12, FontWeight::semibold), {3.5, 2, 80, 24}, Qt::AlignCenter | line},
      {"3 speakers \u00B7 2 in the array", kitFont(20, FontWeight::semibold), {0, 0, 158, 30}, Qt::AlignLeft | Qt::AlignVCenter | line},
      {"Caf\u00E9 \u00E9t\u00E9 e\u0301", kitFont(12), {10.25, 5.5, 120, 16}, Qt::AlignRight | Qt::AlignVCenter | line},
      {"Room", kitFont(10, FontWeight::regular, true), {0, 0, 60, 40}, Qt::AlignHCenter | Qt::AlignBottom | line},
      {"Wider than its rectangle, so cut", kitFont(12), {0, 0, 50, 20}, Qt::AlignLeft | Qt::AlignVCenter | line},
      {"Two\nlines", kitFont(12), {0, 0, 100, 40}, Qt::AlignLeft | Qt::AlignTop},
      {"Tab\there", kitFont(12), {0, 0, 100, 20}, Qt::AlignLeft | line},
  };
  // A widget's painter takes its direction from the text unless told: both are served from kept
  // layouts.
  for (Qt::LayoutDirection direction : {Qt::LayoutDirectionAuto, Qt::LeftToRight}) {
    for (qreal ratio : {1.0, 2.0}) {
      for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const QImage expected = drawn(c.font, c.rect, c.flags, text, false, ratio, direction);
        for (int pass = 0; pass < 2; ++pass) {  // the second draw comes from the kept layout
          EXPECT_EQ(drawn(c.font, c.rect, c.flags, text, true, ratio, direction), expected)
              << c.text << " at ratio " << ratio << ", direction " << int(direction);
        }
      }
    }
  }
}

TEST(ShapedText, KeepsTheLayoutOfALineDrawnWithTheTextsOwnDirection) {
  uiApplication();
  const int before = ShapedText::keptLayouts();
  // Just wider than its rectangle (a label as wide as its rounded-down measure): cut, and kept.
  drawn(kitFont(12), {0, 0, 40.5, 20}, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        QStringLiteral("Kept line"), true, 2, Qt::LayoutDirectionAuto);
  EXPECT_EQ(ShapedText::keptLayouts(), before + 1);
}
