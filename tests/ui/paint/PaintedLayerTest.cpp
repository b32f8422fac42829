// A painted layer drawn the cheap ways gives the pixels of the plain draw, to the bit: magnified
// for a painter that scales it (rendering onto an image of a larger pixel ratio), and from its
// opaque copy over opaque pixels, whatever the clip and the opacity.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <string>

#include "support/ui/UiFixture.hpp"
#include "ui/listen/HaloPicture.hpp"
#include "ui/paint/PaintedLayer.hpp"

namespace {

// A rounded opaque card with antialiased edges, a translucent disc and text: pixels of every
// alpha.
PaintedLayer card(double ratio) {
  return PaintedLayer::paint(QRectF(10, 10, 200, 140), ratio, [](QPainter& g) {
    QPainterPath path;
    path.addRoundedRect(QRectF(10, 10, 200, 140), 14, 14);
    g.fillPath(path, QColor(12, 14, 18));
    g.setPen(QPen(QColor(255, 255, 255, 40), 1));
    g.drawEllipse(QPointF(80, 70), 37.3, 37.3);
    g.setBrush(QColor(90, 200, 140, 120));
    g.drawEllipse(QPointF(150, 100), 20.5, 18.2);
    g.setPen(QColor(240, 240, 240, 200));
    g.drawText(QPointF(30, 130), "Kitchen shelf");
  });
}

QImage ground(double ratio) {
  QImage image(QSize(240, 180) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(QColor(200, 120, 40, 255));
  return image;
}

// Clips inside the card, across its rounded corners, beyond its edges and the whole of it.
const QRect kClips[] = {{40, 40, 60, 30}, {11, 11, 50, 20}, {150, 120, 80, 50}, {0, 0, 240, 180}, {31, 9, 7, 141}};

}  // namespace

TEST(PaintedLayer, MagnifiedLayersAndTheOpaqueCopyDrawThePlainPixels) {
  uiApplication();
  struct Case {
    const char* name;
    double layerRatio;
    double targetRatio;
    double opacity;
  };
  const Case cases[] = {
      {"same ratio", 2, 2, 1}, {"twice the ratio", 1, 2, 1}, {"three times", 1, 3, 1}, {"translucent", 1, 2, 0.4}};
  for (const Case& c : cases) {
    const PaintedLayer plain = card(c.layerRatio);
    PaintedLayer fast = plain.magnified(int(c.targetRatio / c.layerRatio));
    fast.keepOpaqueCopy();
    ASSERT_FALSE(fast.opaque.isNull());
    for (const QRect& clip : kClips) {
      SCOPED_TRACE(std::string(c.name) + " clip " + std::to_string(clip.x()) + "," + std::to_string(clip.y()));
      QImage expected = ground(c.targetRatio), actual = ground(c.targetRatio);
      for (auto [image, layer] : {std::pair<QImage*, const PaintedLayer*>(&expected, &plain), std::pair<QImage*, const PaintedLayer*>(&actual, &fast)}) {
        QPainter p(image);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setOpacity(c.opacity);
        p.setClipRect(clip);
        if (layer == &plain) layer->draw(p);
        else layer->draw(p, clip);
      }
      EXPECT_EQ(actual, expected);
    }
  }
}

TEST(PaintedLayer, MagnifiedHalosDrawThePlainPixels) {
  uiApplication();
  for (Halo kind : {Halo::glow, Halo::ring}) {
    for (double opacity : {1.0, 0.35}) {
      SCOPED_TRACE(std::string(kind == Halo::glow ? "glow" : "ring") + " opacity " + std::to_string(opacity));
      // The stage at ratio 1 rendered onto an image of ratio 2.
      QImage expected = ground(2), actual = ground(2);
      for (auto [image, factor] : {std::pair(&expected, 1), std::pair(&actual, 2)}) {
        QPainter p(image);
        p.setOpacity(opacity);
        p.setClipRect(QRect(20, 25, 90, 70));
        drawHalo(p, haloPicture(kind, 37, QColor(40, 200, 120), 1, factor), QPointF(100.5, 90.25), 1, std::nullopt);
      }
      EXPECT_EQ(actual, expected);
    }
  }
}
