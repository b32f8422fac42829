// The halo pictures are cut into pieces that leave their clear parts out, and the stage repaints
// a changed halo only inside the area the halo may colour: no coloured pixel may fall outside
// either, at any level, pixel ratio or position (a pixel outside would stay stale on screen).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <string>

#include "support/ui/UiFixture.hpp"
#include "ui/listen/HaloPicture.hpp"

namespace {

const QColor kColour(40, 200, 120);

struct Kind {
  Halo halo;
  const char* name;
};
constexpr Kind kKinds[] = {{Halo::glow, "glow"}, {Halo::ring, "ring"}};

}  // namespace

TEST(HaloPicture, PiecesHoldEveryColouredPixelOfTheWholePicture) {
  uiApplication();
  for (const Kind& kind : kKinds) {
    for (double ratio : {1.0, 1.5, 2.0}) {
      for (int step = 0; step <= 100; ++step) {
        SCOPED_TRACE(std::string(kind.name) + " ratio " + std::to_string(ratio) + " step " + std::to_string(step));
        const QImage whole = haloImage(kind.halo, step, kColour, ratio);
        const HaloPicture& picture = haloPicture(kind.halo, step, kColour, ratio);
        ASSERT_EQ(picture.side, whole.width());
        // The pieces put back together over a clear image give the whole picture.
        QImage joined(whole.size(), QImage::Format_ARGB32_Premultiplied);
        joined.fill(Qt::transparent);
        // Only each row's ink of a piece is blended on pixels: every coloured pixel lies in it.
        for (const auto& [offset, piece, ink] : picture.pieces) {
          ASSERT_EQ(int(ink.size()), piece.height());
          for (int y = 0; y < piece.height(); ++y) {
            for (int x = 0; x < piece.width(); ++x) {
              const bool inked = x >= ink[std::size_t(y)].first && x < ink[std::size_t(y)].second;
              if (inked) joined.setPixel(offset.x() + x, offset.y() + y, piece.pixel(x, y));
            }
          }
        }
        ASSERT_EQ(joined, whole);
      }
    }
  }
}

TEST(HaloPicture, TheAreaHoldsEveryPixelTheHaloColours) {
  uiApplication();
  // Centres on whole points, on halves (a corner halfway between device pixels) and off both;
  // painters moved by whole points, as a widget inside a window is.
  const QPointF centres[] = {{150, 150}, {150.5, 149.5}, {151.25, 150.75}, {150.37, 150.91}, {149.8, 150.2}};
  const QPoint moves[] = {{0, 0}, {3, -7}};
  for (const Kind& kind : kKinds) {
    for (double ratio : {1.0, 2.0, 1.5}) {
      for (int step = 0; step <= 100; step += 9) {
        for (QPointF c : centres) {
          for (QPoint move : moves) {
            SCOPED_TRACE(std::string(kind.name) + " ratio " + std::to_string(ratio) + " step " + std::to_string(step) +
                         " centre " + std::to_string(c.x()) + "," + std::to_string(c.y()) + " moved " +
                         std::to_string(move.x()));
            QImage image(QSize(300, 300) * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            {
              QPainter p(&image);
              p.translate(move);
              drawHalo(p, haloPicture(kind.halo, step, kColour, ratio), c, ratio, std::nullopt);
            }
            const QRegion area = haloArea(kind.halo, step, c, ratio);
            int outside = 0;
            for (int y = 0; y < image.height(); ++y) {
              const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
              for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(row[x]) == 0) continue;
                // The point under the pixel's centre, in the halo's own coordinates.
                const QPoint at(int(std::floor((x + 0.5) / ratio)) - move.x(), int(std::floor((y + 0.5) / ratio)) - move.y());
                if (!area.contains(at)) ++outside;
              }
            }
            EXPECT_EQ(outside, 0);
          }
        }
      }
    }
  }
}
