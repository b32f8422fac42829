/*
 * Checks two small graphs, a response curve with a legend and a sparkline, by the strokes, fills
 * and texts they paint. Values go in through setValues, the view is recorded at a fixed size, and
 * the strokes are compared by index, so the painting order is part of what is tested. Expected
 * colours are worked out from the same tokens and opacities the views should use. One test reads
 * real pixels instead, to show that nothing stray is painted.
 */
#include <gtest/gtest.h>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/ResponseCurveView.hpp"
#include "ui/kit/Sparkline.hpp"

namespace {

ResponseCurveView::Values fixtureCurve(bool live) {
  ResponseCurveView::Values v;
  // Ten frequencies and ten measured values, but only eight corrections. That is still valid input
  // and gives a corrected curve, whereas a measured list of another length than freq is refused.
  v.freq = {40, 80, 160, 315, 630, 1250, 2500, 5000, 10000, 20000};
  v.measured = {-6, 2, 4, 1, 0, -1, 2, -3, -5, -9};
  v.correction = {3, -2, -3, 0, 0, 1, -1, 2};
  v.live = live;
  return v;
}

// Stroked polylines in painting order (the zero line, then measured, then corrected).
std::vector<PaintRecord> strokes(const PaintRecorder& r) { return r.of(PaintRecord::Kind::stroke); }

}  // namespace

class ResponseCurveViewTest : public UiFixture {};

TEST_F(ResponseCurveViewTest, InvalidInputLeavesEverythingButTheLegendTransparent) {
  ResponseCurveView view(valueContext());
  auto v = fixtureCurve(true);
  v.measured.pop_back();  // one shorter than freq
  view.setValues(v);
  QImage image = renderImage(view, QSize(300, 60));
  // Grown by a point on each side and rounded outwards, so soft edges of the legend's glyphs do
  // not count as stray paint.
  QRect legend = view.legendRect().adjusted(-1, -1, 1, 1).toAlignedRect();
  int painted = 0, stray = 0;
  // The loop runs over device pixels, two to a point; halving x and y brings them back to the
  // legend's coordinates.
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) == 0) continue;
      (legend.contains(QPoint(x / 2, y / 2)) ? painted : stray)++;
    }
  }
  // Without this check a completely blank image would pass the test.
  EXPECT_GT(painted, 0);
  EXPECT_EQ(stray, 0);
  EXPECT_TRUE(strokes(*PaintRecorder::record(view)).empty());  // not even the zero line
}

TEST_F(ResponseCurveViewTest, DrawsZeroLineMeasuredThenCorrectedAndTheLegend) {
  ResponseCurveView view(valueContext());
  view.setValues(fixtureCurve(false));
  auto rec = PaintRecorder::record(view, QSize(300, 60));
  auto lines = strokes(*rec);
  ASSERT_EQ(lines.size(), 3u);
  // Zero sits at half the height: 60 / 2 = 30, across the full width.
  EXPECT_EQ(lines[0].points, QPolygonF({QPointF(0, 30), QPointF(300, 30)}));
  EXPECT_EQ(lines[0].colour, valueContext().colour(D::ink, 0.10));
  EXPECT_DOUBLE_EQ(lines[0].lineWidth, 1.0);
  EXPECT_EQ(lines[1].colour, valueContext().colour(D::ink, 0.32));
  EXPECT_DOUBLE_EQ(lines[1].lineWidth, 1.0);
  EXPECT_EQ(lines[1].points.size(), 10);
  EXPECT_GT(lines[1].points.back().x(), 300);  // 20 kHz lies beyond the right edge, clipped
  // The corrected curve carries an extra 90 % on top of its own 0.55, so 0.495 in all; its legend
  // swatch uses the plain 0.55.
  EXPECT_EQ(lines[2].colour, valueContext().colour(D::ink, 0.55 * 0.9));
  EXPECT_DOUBLE_EQ(lines[2].lineWidth, 1.5);
  // The last measured point lies past the right edge, so the curves need a clip to stay inside the
  // view.
  EXPECT_FALSE(rec->of(PaintRecord::Kind::clip).empty());

  EXPECT_EQ(rec->texts(), (std::vector<QString>{QStringLiteral("room"), QStringLiteral("corrected")}));
  const PaintRecord* room = rec->findText(QStringLiteral("room"));
  EXPECT_TRUE(room->monospaced);
  EXPECT_DOUBLE_EQ(room->points_, 8.0);
  EXPECT_EQ(room->colour, valueContext().colour(D::ink3));
  EXPECT_LE(room->rect.right(), 300 - ResponseCurveView::kLegendMargin + 1);
}

TEST_F(ResponseCurveViewTest, LiveTurnsOnlyTheCorrectedCurveAndSwatchToLive) {
  ResponseCurveView view(valueContext());
  view.setValues(fixtureCurve(false));
  // Recorded before the values change, as the baseline that the live recording is compared with.
  auto idle = PaintRecorder::record(view, QSize(300, 60));
  view.setValues(fixtureCurve(true));
  auto live = PaintRecorder::record(view);

  auto a = strokes(*idle), b = strokes(*live);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].colour, a[0].colour);  // zero line: the host's colour
  EXPECT_EQ(b[1].colour, a[1].colour);  // measured: the host's colour
  EXPECT_EQ(b[2].colour, valueContext().colour(D::live, 0.9));
  // Swatches: room then corrected, 8 × 2; the corrected one without the extra 90 %.
  auto swatches = live->of(PaintRecord::Kind::fill);
  ASSERT_EQ(swatches.size(), 2u);
  EXPECT_EQ(swatches[0].rect.size(), QSizeF(8, 2));
  EXPECT_EQ(swatches[0].colour, valueContext().colour(D::ink, 0.32));
  EXPECT_EQ(swatches[1].colour, valueContext().colour(D::live));
  EXPECT_EQ(idle->of(PaintRecord::Kind::fill)[1].colour, valueContext().colour(D::ink, 0.55));
}

TEST_F(ResponseCurveViewTest, AppearanceSwitchRepaintsWithTheOtherValues) {
  ResponseCurveView view(valueContext());
  view.setValues(fixtureCurve(true));
  auto light = PaintRecorder::record(view, QSize(300, 56));
  // Only the fixture's appearance changes. The view gets no new values, so it must look its
  // colours up when it paints, not when setValues is called.
  look.appearance.setForced(Appearance::dark);
  auto dark = PaintRecorder::record(view);
  // Each expected colour names its appearance outright, so the comparison does not shift with the
  // forced setting.
  EXPECT_EQ(strokes(*light)[2].colour, tokenColour(D::live, Appearance::light, 0.9));
  EXPECT_EQ(strokes(*dark)[2].colour, tokenColour(D::live, Appearance::dark, 0.9));
  EXPECT_EQ(strokes(*dark)[1].colour, tokenColour(D::ink, Appearance::dark, 0.32));
  EXPECT_EQ(dark->findText(QStringLiteral("room"))->colour, tokenColour(D::ink3, Appearance::dark));
}

class SparklineTest : public UiFixture {};

TEST_F(SparklineTest, FaintMiddleLineOrTheValueLine) {
  Sparkline spark(valueContext());
  // A single value makes no line, so the faint middle line stands in at 14 / 2 = 7. Plotted, the 2
  // would have been at 5.25.
  spark.setValues({2.0}, -8, 8);
  auto flat = PaintRecorder::record(spark, QSize(100, 14));
  ASSERT_EQ(strokes(*flat).size(), 1u);
  EXPECT_EQ(strokes(*flat)[0].points, QPolygonF({QPointF(0, 7), QPointF(100, 7)}));
  EXPECT_EQ(strokes(*flat)[0].colour, valueContext().colour(D::ink, 0.15));

  // Values are held to the range before they are plotted: -20 counts as -8 and lands at the foot,
  // y 14, and 20 counts as 8 and lands at the top, y 0. Three points over 100 are 50 apart.
  spark.setValues({-20, 0, 20}, -8, 8);
  auto line = PaintRecorder::record(spark);
  ASSERT_EQ(strokes(*line).size(), 1u);
  EXPECT_EQ(strokes(*line)[0].points, QPolygonF({QPointF(0, 14), QPointF(50, 7), QPointF(100, 0)}));
  EXPECT_EQ(strokes(*line)[0].colour, valueContext().colour(D::ink, 0.5));
  EXPECT_DOUBLE_EQ(strokes(*line)[0].lineWidth, 1.0);
  EXPECT_TRUE(line->of(PaintRecord::Kind::fill).empty());
  EXPECT_TRUE(line->texts().empty());
}
