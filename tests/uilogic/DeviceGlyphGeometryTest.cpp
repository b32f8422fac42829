/*
 * Checks the device drawings as plain geometry, with no rendering. glyph turns a kind and a width
 * into a list of marks, the body first and its details after it, and the tests compare shapes,
 * order and coordinates. Expected numbers are fractions of the canvas or body, so they show which
 * measure each detail scales with.
 */
#include <gtest/gtest.h>

#include "uilogic/DeviceGlyphGeometry.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace DeviceGlyphGeometryTestCases {

using namespace DeviceGlyphGeometry;
using Shape = Mark::Shape;

TEST(DeviceGlyphGeometry, CanvasIsWidthByPointFourSixWidthWithTheBodyFirst) {
  for (DeviceKind kind : allDeviceKinds) {
    const Glyph g = glyph(kind, 40);
    EXPECT_DOUBLE_EQ(g.width, 40);
    EXPECT_NEAR(g.height, 18.4, 1e-12);
    // This has to be an assertion that stops the test, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(g.marks.empty());
    EXPECT_EQ(g.marks.front().shape, Shape::roundedRect);
  }
  // The marks after the body, per kind.
  const std::pair<DeviceKind, std::vector<Shape>> expected[] = {
      {DeviceKind::portable, {Shape::circle, Shape::circle, Shape::line, Shape::line, Shape::line}},
      {DeviceKind::laptop, {Shape::line, Shape::line}},
      {DeviceKind::homepod, {Shape::ellipse}},
      {DeviceKind::soundbar, std::vector<Shape>(7, Shape::line)},
      {DeviceKind::mini, {Shape::circle}},
      {DeviceKind::woofer, {Shape::circle, Shape::circle}},
  };
  for (const auto& [kind, shapes] : expected) {
    const Glyph g = glyph(kind, 104);
    std::vector<Shape> got;
    // Starts at 1 because the body in slot 0 was checked for every kind above.
    for (size_t i = 1; i < g.marks.size(); ++i) got.push_back(g.marks[i].shape);
    EXPECT_EQ(got, shapes) << int(kind);
  }
}

TEST(DeviceGlyphGeometry, SoundbarLinesAndHomepodEllipse) {
  const Glyph bar = glyph(DeviceKind::soundbar, 100);
  const Rect r = bar.marks[0].rect;  // (3, 16.56, 94, 12.88)
  EXPECT_NEAR(r.x, 3, 1e-12);
  EXPECT_NEAR(r.height, 0.28 * 46, 1e-12);
  const double fractions[] = {0.16, 0.27, 0.38, 0.49, 0.6, 0.71, 0.82};
  for (int i = 0; i < 7; ++i) {
    const Mark& m = bar.marks[size_t(i) + 1];
    // The lines are placed along the body, not the canvas: the first stands at 3 + 94 * 0.16 =
    // 18.04.
    EXPECT_NEAR(m.x1, 3 + 94 * fractions[i], 1e-9) << i;
    EXPECT_DOUBLE_EQ(m.x1, m.x2);
    // Each line is inset by 30% of the body height at both ends, running from 20.424 to 25.576.
    EXPECT_NEAR(m.y1, r.minY() + 0.3 * r.height, 1e-9);
    EXPECT_NEAR(m.y2, r.maxY() - 0.3 * r.height, 1e-9);
  }

  const Glyph pod = glyph(DeviceKind::homepod, 100);
  const Rect body = pod.marks[0].rect;
  EXPECT_NEAR(pod.marks[0].corner, 0.42 * 40, 1e-12);
  const Rect top = pod.marks[1].rect;
  // The body is 40 wide from x = 30, so the ellipse spans 36.4 to 63.6 and stays centred on 50.
  EXPECT_NEAR(top.x, 30 + 0.16 * 40, 1e-12);
  EXPECT_NEAR(top.y, body.minY() - 0.03 * 46, 1e-12);  // straddles the body's top edge
  EXPECT_NEAR(top.width, 0.68 * 40, 1e-12);
  EXPECT_NEAR(top.height, 0.1 * 46, 1e-12);
}

TEST(DeviceGlyphGeometry, WooferConesAreConcentric) {
  const Glyph g = glyph(DeviceKind::woofer, 100);
  const Rect body = g.marks[0].rect;
  const Rect cone = g.marks[1].rect, cap = g.marks[2].rect;
  EXPECT_NEAR(cone.width / 2, 0.3 * body.width, 1e-12);
  // The cap is sized from the cone, not the body, so its radius is 0.102 of the body width.
  EXPECT_NEAR(cap.width / 2, 0.34 * 0.3 * body.width, 1e-12);
  EXPECT_NEAR(cone.midX(), body.midX(), 1e-12);
  EXPECT_NEAR(cap.midY(), body.midY(), 1e-12);
}

}  // namespace DeviceGlyphGeometryTestCases
