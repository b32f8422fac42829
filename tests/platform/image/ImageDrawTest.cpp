// Anti-aliased gradient, ellipse and rounded-rectangle fills.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/image/ImageDraw.hpp"

namespace {
double alphaArea(const Image& image) {
  double sum = 0;
  for (size_t i = 3; i < image.rgba.size(); i += 4) sum += image.rgba[i] / 255.0;
  return sum;
}
}  // namespace

TEST(PlatformImageDraw, EllipseCoversItsAreaWithSoftEdges) {
  Image canvas(120, 80);
  ImageDraw::fillEllipse(canvas, {10.25, 5.5, 90, 60}, {1, 0, 0, 1});
  EXPECT_NEAR(alphaArea(canvas), M_PI * 45 * 30, M_PI * 45 * 30 * 0.01);
  EXPECT_EQ(canvas.pixel(55, 35)[3], 255);
  EXPECT_EQ(canvas.pixel(55, 35)[0], 255);
  EXPECT_EQ(canvas.pixel(11, 6)[3], 0);  // inside the box, outside the ellipse
  int partial = 0;
  for (size_t i = 3; i < canvas.rgba.size(); i += 4) partial += canvas.rgba[i] > 0 && canvas.rgba[i] < 255;
  EXPECT_GT(partial, 100);  // an anti-aliased rim
}

TEST(PlatformImageDraw, OpacityCompositesSourceOver) {
  Image canvas(20, 20, 0x000000FF);
  ImageDraw::fillEllipse(canvas, {0, 0, 20, 20}, {1, 1, 1, 1}, 0.88);
  EXPECT_EQ(canvas.pixel(10, 10)[0], 224);  // 0.88 × 255
  EXPECT_EQ(canvas.pixel(10, 10)[3], 255);
  Image clear(4, 4);
  ImageDraw::fillRoundedRect(clear, {0, 0, 4, 4}, 0, {0, 0, 1, 1}, 0.5);
  EXPECT_EQ(clear.pixel(1, 1)[2], 255);  // straight colour over nothing keeps its colour
  EXPECT_EQ(clear.pixel(1, 1)[3], 128);
}

TEST(PlatformImageDraw, GradientRunsBetweenItsStops) {
  Image canvas(256, 4);
  const GradientStop stops[] = {{0, {0, 0, 0, 1}}, {0.5, {1, 0, 0, 1}}, {1, {1, 1, 1, 1}}};
  ImageDraw::fillLinearGradient(canvas, {0, 0}, {256, 0}, stops);
  EXPECT_EQ(canvas.pixel(0, 0)[0], 1);       // t = 0.5 ÷ 256
  EXPECT_EQ(canvas.pixel(127, 2)[0], 254);   // just before the middle stop
  EXPECT_EQ(canvas.pixel(128, 2)[1], 1);     // just after it
  EXPECT_EQ(canvas.pixel(255, 3)[1], 254);
  for (int x = 1; x < 128; ++x) EXPECT_GE(canvas.pixel(x, 0)[0], canvas.pixel(x - 1, 0)[0]);
  EXPECT_EQ(canvas.pixel(200, 1)[3], 255);
}

TEST(PlatformImageDraw, RoundedRectCutsItsCorners) {
  Image canvas(100, 60);
  ImageDraw::fillRoundedRect(canvas, {0, 0, 100, 60}, 20, {0, 1, 0, 1});
  EXPECT_NEAR(alphaArea(canvas), 100 * 60 - (4 - M_PI) * 400, 30);
  EXPECT_EQ(canvas.pixel(0, 0)[3], 0);
  EXPECT_EQ(canvas.pixel(50, 0)[3], 255);
  EXPECT_EQ(canvas.pixel(0, 30)[3], 255);
  EXPECT_EQ(canvas.pixel(99, 59)[3], 0);
  // A radius above half the shorter side is clamped: a 20 × 20 square with radius 50 is a disc.
  Image disc(20, 20);
  ImageDraw::fillRoundedRect(disc, {0, 0, 20, 20}, 50, {0, 1, 0, 1});
  EXPECT_NEAR(alphaArea(disc), M_PI * 100, 3);
}
