/*
 * Paints a small view with one text run, one filled square and one dashed line, then compares what
 * was captured with the values it painted. One test reads the recorder's entries in the light and
 * then the dark appearance, the other the pixels of a rendered image.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"

namespace {

class SampleView final : public QWidget {
 public:
  explicit SampleView(UiContext& context) : context_(context) {}

 protected:
  // Colours are looked up on each paint, so a view built once follows a later change of
  // appearance.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(kitFont(12.5, FontWeight::semibold));
    p.setPen(context_.colour(D::ink));
    p.drawText(QPointF(4, 20), QStringLiteral("Ab"));
    p.fillRect(QRectF(30, 6, 8, 8), context_.colour(D::live));
    // The fill above ignores the pen, so the line is the only stroke.
    p.setPen(QPen(context_.colour(D::hair), 1.5, Qt::DashLine));
    p.drawLine(QPointF(0, 30), QPointF(40, 30));
  }

 private:
  UiContext& context_;
};

}  // namespace

class PaintRecorderTest : public UiFixture {};

TEST_F(PaintRecorderTest, SeesTextRunsAndFilledShapesWithTheirTokens) {
  SampleView view(valueContext());
  auto recorder = PaintRecorder::record(view, QSize(60, 40));
  const PaintRecord* ab = recorder->findText(QStringLiteral("Ab"));
  ASSERT_NE(ab, nullptr);
  EXPECT_DOUBLE_EQ(ab->points_, 12.5);
  EXPECT_EQ(ab->weight, FontWeight::semibold);
  EXPECT_FALSE(ab->monospaced);
  EXPECT_EQ(ab->colour, valueContext().colour(D::ink));

  auto fills = recorder->of(PaintRecord::Kind::fill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].rect, QRectF(30, 6, 8, 8));
  EXPECT_EQ(fills[0].colour, valueContext().colour(D::live));

  auto strokes = recorder->of(PaintRecord::Kind::stroke);
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_DOUBLE_EQ(strokes[0].lineWidth, 1.5);
  EXPECT_FALSE(strokes[0].dashes.isEmpty());
  EXPECT_EQ(strokes[0].points, QPolygonF({QPointF(0, 30), QPointF(40, 30)}));

  // The same view in the dark appearance paints the dark values.
  look.appearance.setForced(Appearance::dark);
  // No size is passed, so the view keeps the 60 by 40 of the first recording.
  auto dark = PaintRecorder::record(view);
  EXPECT_EQ(dark->findText(QStringLiteral("Ab"))->colour, QColor::fromRgbF(1, 1, 1, 1));
  EXPECT_EQ(dark->of(PaintRecord::Kind::fill)[0].colour, tokenColour(D::live, Appearance::dark));
}

TEST_F(PaintRecorderTest, RenderedImageIsTwiceTheSize) {
  SampleView view(valueContext());
  QImage image = renderImage(view, QSize(60, 40));
  // At pixel ratio 2, the pixel (68, 20) read below is the point (34, 10), the middle of the
  // square from (30, 6) to (38, 14).
  EXPECT_EQ(image.size(), QSize(120, 80));
  // Sampled at the centre of the filled square, away from text.
  EXPECT_EQ(image.pixelColor(68, 20).rgb(), valueContext().colour(D::live).rgb());
}
