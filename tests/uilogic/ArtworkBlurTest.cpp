/*
 * Runs small synthetic images through the blur and saturation code and checks properties of the
 * result rather than a stored picture. A flat image must keep its colour, a single bright pixel
 * must spread, and greys must survive saturation.
 */
#include <gtest/gtest.h>

#include "uilogic/ArtworkBlur.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace ArtworkBlurTestCases {

using namespace ArtworkBlur;

TEST(ArtworkBlur, FlatImageStaysFlat) {
  const Image flat(300, 200, 0x3366CCFF);
  const Image out = blurredArtwork(flat, 580, 250, kRadius, 1.0);
  ASSERT_EQ(out.width, 580 / kScale);
  ASSERT_EQ(out.height, 250 / kScale);
  for (size_t i = 0; i < out.rgba.size(); i += 4) {
    // Colour bytes may drift by one through rounding, but alpha must stay exactly opaque.
    ASSERT_NEAR(out.rgba[i], 0x33, 1);
    ASSERT_NEAR(out.rgba[i + 1], 0x66, 1);
    ASSERT_NEAR(out.rgba[i + 2], 0xCC, 1);
    ASSERT_EQ(out.rgba[i + 3], 0xFF);
  }
}

TEST(ArtworkBlur, SpreadsASingleBrightPixel) {
  Image dot(41, 41, 0x000000FF);
  uint8_t* centre = dot.pixel(20, 20);
  centre[0] = centre[1] = centre[2] = 255;
  // The last argument of 1 takes the place of kScale, so the output keeps all 41 columns and pixel
  // positions match the input.
  const Image out = blurredArtwork(dot, 41, 41, 8, 1.0, 1);
  ASSERT_EQ(out.width, 41);
  EXPECT_LT(out.pixel(20, 20)[0], 255);
  EXPECT_GT(out.pixel(20, 20)[0], 0);
  EXPECT_GT(out.pixel(24, 20)[0], 0);
  EXPECT_GT(out.pixel(20, 24)[0], 0);
  EXPECT_GE(out.pixel(20, 20)[0], out.pixel(24, 20)[0]);
  EXPECT_EQ(out.pixel(0, 0)[0], 0);
}

TEST(ArtworkBlur, SaturationKeepsGreysAndPushesColours) {
  Image img(3, 1);
  const uint8_t px[] = {128, 128, 128, 255, 10, 10, 10, 255, 200, 100, 50, 255};
  std::copy(std::begin(px), std::end(px), img.rgba.begin());
  saturate(img, 1.15);
  EXPECT_EQ(img.pixel(0, 0)[0], 128);
  EXPECT_EQ(img.pixel(0, 0)[2], 128);
  EXPECT_EQ(img.pixel(1, 0)[1], 10);
  // The largest channel moves up and the smallest down, away from grey; equal channels have
  // nowhere to move.
  EXPECT_GT(img.pixel(2, 0)[0], 200);
  EXPECT_LT(img.pixel(2, 0)[2], 50);
  EXPECT_TRUE(blurredArtwork(Image(), 580, 250).empty());
}

}  // namespace ArtworkBlurTestCases
