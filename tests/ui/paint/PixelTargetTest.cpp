// Writing a painter's pixels straight: copies and blends give the very pixels QPainter::drawImage
// gives (at full and partial opacity, over opaque and translucent pixels, at every row length the
// vector loops split), and a painter whose pixels cannot be written so is refused.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <random>

#include "support/ui/UiFixture.hpp"
#include "ui/paint/PaintedLayer.hpp"
#include "ui/paint/PixelTarget.hpp"

namespace {

// Premultiplied pixels of every kind: clear, opaque and translucent, in runs and alone.
QImage pixelsOfEveryKind(QSize size, unsigned seed, bool opaque) {
  // A fixed seed makes a failure repeatable: the same seed, size and flag give the same image on
  // each run.
  std::mt19937 random(seed);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < size.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      // Kind 0 is clear, 1 opaque, and 2 and 3 take a random alpha; the opaque flag overrides them
      // all with 255.
      const int kind = int(random() % 4);
      const int a = opaque || kind == 1 ? 255 : kind == 0 ? 0 : int(random() % 256);
      // The format stores colour channels already scaled by alpha, so no channel may exceed it;
      // unscaled random colours would be invalid pixels.
      row[x] = qPremultiply(qRgba(int(random() % 256), int(random() % 256), int(random() % 256), a));
    }
    // Clears columns 2 to 13 of rows 0, 3, 6 and so on. The width must be at least 2, or the range
    // would end before it starts.
    if (y % 3 == 0) std::fill(row + 2, row + std::min(size.width(), 14), 0u);  // a clear run
  }
  return image;
}

}  // namespace

TEST(PixelTarget, BlendsAndCopiesAsTheRasterEngineDraws) {
  uiApplication();
  const QImage source = pixelsOfEveryKind({37, 21}, 1, false);
  // Placed here, the 37 by 21 source covers x 5 to 41 and y 3 to 23 of the ground, of which the
  // clip keeps x 7 to 37 and y 4 to 21.
  const QPoint at(5, 3);
  const QRect clip(7, 4, 31, 18);  // cuts the source on every side but the left
  for (bool opaqueGround : {true, false}) {
    // 0.002 of 255 is about half a step, so the last opacity tests how the two ways round when
    // almost nothing is left to draw.
    for (double opacity : {1.0, 0.73, 0.31, 0.002}) {
      SCOPED_TRACE(testing::Message() << "opaque ground " << opaqueGround << ", opacity " << opacity);
      const QImage ground = pixelsOfEveryKind({48, 30}, 2, opaqueGround);
      QImage expected = ground;
      {
        // The inner block ends the painter before the image is compared.
        QPainter p(&expected);
        p.setClipRect(clip);
        p.setOpacity(opacity);
        p.drawImage(at, source);
      }
      QImage written = ground;
      {
        QPainter p(&written);
        // The painter keeps its default opacity and clip, because a translucent painter is
        // refused; both are handed to blend() instead.
        auto target = PixelTarget::of(p);
        ASSERT_TRUE(target);
        target->blend(source, at, clip, nullptr, opacity);
      }
      EXPECT_EQ(written, expected);
    }
  }

  // An opaque image copied, and the same image as its fill colour with the runs that differ.
  QImage still(40, 24, QImage::Format_ARGB32_Premultiplied);
  still.fill(QColor(10, 11, 13));
  {
    QPainter g(&still);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(QColor(200, 180, 20), 1.5));
    g.drawLine(QPointF(2, 1), QPointF(37, 22));
    g.drawEllipse(QPointF(20, 12), 9, 7);
  }
  PaintedLayer layer;
  layer.image = still;
  // Works out opaque, fill, runStarts and differingRuns from the image, so it must run before the
  // copies below read them.
  layer.keepOpaqueCopy();
  // With no differing runs, the second copy would test nothing but the plain fill.
  ASSERT_FALSE(layer.differingRuns.empty());
  const QImage ground = pixelsOfEveryKind({48, 30}, 3, true);
  QImage expected = ground;
  {
    QPainter p(&expected);
    p.setClipRect(clip);
    p.drawImage(at, still);
  }
  // Each pass starts from a fresh ground, so neither way of copying can hide behind pixels the
  // other wrote.
  for (bool runs : {false, true}) {
    QImage written = ground;
    {
      QPainter p(&written);
      auto target = PixelTarget::of(p);
      ASSERT_TRUE(target);
      if (runs) target->copy(layer.opaque, layer.fill, layer.runStarts, layer.differingRuns, at, clip);
      else target->copy(layer.opaque, at, clip);
    }
    EXPECT_EQ(written, expected) << (runs ? "fill and runs" : "rows");
  }
}

TEST(PixelTarget, InkLeavesOutOnlyClearPixels) {
  uiApplication();
  QImage source = pixelsOfEveryKind({29, 9}, 4, false);
  // Row y gets y clear pixels on the left and 2y on the right. The last row, 8, loses 8 and 16 of
  // its 29 and keeps columns 8 to 12; a taller image would need more width.
  for (int y = 0; y < source.height(); ++y) {  // clear margins of every width
    auto* row = reinterpret_cast<QRgb*>(source.scanLine(y));
    std::fill(row, row + y, 0u);
    std::fill(row + source.width() - 2 * y, row + source.width(), 0u);
  }
  const InkRows ink = inkRows(source);
  const QImage ground = pixelsOfEveryKind({40, 20}, 5, true);
  QImage plain = ground, inked = ground;
  for (auto [image, withInk] : {std::pair{&plain, false}, std::pair{&inked, true}}) {
    QPainter p(image);
    auto target = PixelTarget::of(p);
    ASSERT_TRUE(target);
    target->blend(source, QPoint(3, 4), QRect(0, 0, 40, 20), withInk ? &ink : nullptr);
  }
  // Blending a clear pixel leaves the ground as it was, so skipping the clear ends of a row must
  // not change the result.
  EXPECT_EQ(inked, plain);
  // The bounds are inequalities because random pixels next to the margins may be clear too, which
  // narrows the ink further.
  EXPECT_GE(ink[8].first, 8);
  EXPECT_LE(ink[8].second, source.width() - 16);
}

// Each case uses a new painter on the same image, so a refusal comes from the one setting that
// differs. The clipped painter at the end is accepted, which shows that the image itself is no
// reason to refuse.
TEST(PixelTarget, RefusesPaintersWhosePixelsItCannotWrite) {
  uiApplication();
  QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setOpacity(0.5);
    EXPECT_FALSE(PixelTarget::of(p)) << "a translucent painter";
  }
  {
    QPainter p(&image);
    p.rotate(10);
    EXPECT_FALSE(PixelTarget::of(p)) << "a turned painter";
  }
  {
    QPainter p(&image);
    p.translate(0.5, 0);
    EXPECT_FALSE(PixelTarget::of(p)) << "between pixels";
  }
  {
    QPainter p(&image);
    p.scale(1.25, 1.25);
    EXPECT_FALSE(PixelTarget::of(p)) << "a fractional scale";
  }
  {
    QPainter p(&image);
    p.setClipRect(QRect(2, 2, 10, 10));
    auto target = PixelTarget::of(p);
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->writable(QRect(2, 2, 10, 10)));
    // The clip ends at x 11, and a rect 11 wide from x 2 reaches x 12.
    EXPECT_FALSE(target->writable(QRect(2, 2, 11, 10))) << "beyond the painter's clip";
  }
}

// Calls the row function directly, so this path is tested on processors that have AVX2 as well.
TEST(PixelTarget, RowsWithoutAvx2BlendAsTheRasterEngineDraws) {
  uiApplication();
  // Rows of every kind of pixel, at every length the four-pixel loop splits.
  const QImage source = pixelsOfEveryKind({37, 9}, 6, false);
  const QImage ground = pixelsOfEveryKind({37, 9}, 7, true);
  for (double opacity : {1.0, 0.73, 0.002}) {
    // 37 is nine groups of four and one pixel over, 36 is nine groups exactly, and 3 never fills a
    // group.
    for (int n : {37, 36, 3}) {
      QImage expected = ground.copy(0, 0, n, ground.height());
      {
        QPainter p(&expected);
        p.setOpacity(opacity);
        p.drawImage(0, 0, source.copy(0, 0, n, source.height()));
      }
      QImage written = ground.copy(0, 0, n, ground.height());
      for (int y = 0; y < written.height(); ++y) {
        // Both images are walked row by row through scanLine because the source stays 37 wide
        // while the target is n wide, so their rows differ in length.
        blendPixelsOverWithoutAvx2(reinterpret_cast<quint32*>(written.scanLine(y)),
                                   reinterpret_cast<const quint32*>(source.constScanLine(y)), n, opacityOnPixels(opacity));
      }
      EXPECT_EQ(written, expected) << "opacity " << opacity << ", " << n << " pixels";
    }
  }
}
