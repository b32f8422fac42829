// Area-averaging resize and the alpha-form conversions.
#include <gtest/gtest.h>

#include "platform/image/ImageScale.hpp"

// Most of these ratios are fractional, such as 300 to 128, so output pixels take partial shares of
// source pixels. If the shares did not add up to one, the flat colour would drift.
TEST(PlatformImageScale, FlatColourStaysFlatAtEverySize) {
  const Image flat(300, 200, 0x3C78B4FF);
  for (auto [w, h] : {std::pair{1, 1}, {128, 85}, {299, 7}, {17, 199}}) {
    const Image out = ImageScale::resized(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
      ASSERT_EQ(out.rgba[i], 0x3C) << w << "x" << h;
      ASSERT_EQ(out.rgba[i + 1], 0x78);
      ASSERT_EQ(out.rgba[i + 2], 0xB4);
      ASSERT_EQ(out.rgba[i + 3], 0xFF);
    }
  }
}

TEST(PlatformImageScale, AveragesTheAreaEachPixelCovers) {
  // 2 × 2 blocks of black and white halve to single black and white pixels.
  Image blocks(4, 4, 0x000000FF);
  // Blocks whose indices add up to an odd number turn white: pixel (2, 0) gives 1 + 0 = 1, while
  // (2, 2) gives 1 + 1 = 2 and stays black.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      if ((x / 2 + y / 2) % 2) blocks.pixel(x, y)[0] = blocks.pixel(x, y)[1] = blocks.pixel(x, y)[2] = 255;
  // Each output pixel covers exactly one block, so nothing may bleed in from its neighbours and no
  // grey appears.
  const Image half = ImageScale::resized(blocks, 2, 2);
  EXPECT_EQ(half.pixel(0, 0)[0], 0);
  EXPECT_EQ(half.pixel(1, 0)[0], 255);
  EXPECT_EQ(half.pixel(0, 1)[0], 255);
  EXPECT_EQ(half.pixel(1, 1)[0], 0);
  // Three pixels into two: the middle one is shared half and half.
  Image row(3, 1, 0x000000FF);
  row.pixel(1, 0)[0] = 90;
  row.pixel(2, 0)[0] = 180;
  const Image two = ImageScale::resized(row, 2, 1);
  EXPECT_EQ(two.pixel(0, 0)[0], 30);   // (0 × 1 + 90 × 0.5) ÷ 1.5
  EXPECT_EQ(two.pixel(1, 0)[0], 150);  // (90 × 0.5 + 180 × 1) ÷ 1.5
}

TEST(PlatformImageScale, TransparentPixelsNeverTintStraightColour) {
  Image pair(2, 1);
  pair.pixel(0, 0)[0] = 255, pair.pixel(0, 0)[3] = 255;  // opaque red
  pair.pixel(1, 0)[1] = 255, pair.pixel(1, 0)[3] = 0;    // transparent "green"
  // Straight colour is weighted by alpha: red is (255 × 255 + 0 × 0) ÷ 255 = 255 and green is (0 ×
  // 255 + 255 × 0) ÷ 255 = 0. Alpha itself is a plain average, 127.5, rounded up to 128.
  const Image one = ImageScale::resized(pair, 1, 1);
  EXPECT_EQ(one.pixel(0, 0)[0], 255);
  EXPECT_EQ(one.pixel(0, 0)[1], 0);
  EXPECT_EQ(one.pixel(0, 0)[3], 128);
  // The premultiplied form averages every byte as it is.
  Image pre(2, 1);
  pre.pixel(0, 0)[0] = 200, pre.pixel(0, 0)[3] = 200;
  // Colour here already contains its alpha, so weighting it again would be wrong: (200 + 0) ÷ 2 =
  // 100 for both bytes.
  const Image preOne = ImageScale::resized(pre, 1, 1, AlphaForm::premultiplied);
  EXPECT_EQ(preOne.pixel(0, 0)[0], 100);
  EXPECT_EQ(preOne.pixel(0, 0)[3], 100);
}

TEST(PlatformImageScale, AlphaFormConversions) {
  Image straight(3, 1);
  const uint8_t px[3][4] = {{200, 100, 50, 255}, {200, 100, 50, 128}, {200, 100, 50, 0}};
  for (int x = 0; x < 3; ++x)
    for (int c = 0; c < 4; ++c) straight.pixel(x, 0)[c] = px[x][c];
  const Image pre = ImageScale::premultiplied(straight);
  EXPECT_EQ(pre.pixel(0, 0)[0], 200);
  EXPECT_EQ(pre.pixel(1, 0)[0], 100);  // 200 × 128 ÷ 255 = 100.4
  EXPECT_EQ(pre.pixel(1, 0)[3], 128);
  EXPECT_EQ(pre.pixel(2, 0)[0], 0);
  // Rounding loses a little on the way back: 100 × 255 ÷ 128 is about 199, hence the tolerance of
  // 2. At alpha 0 the colour is gone for good and stays 0.
  const Image back = ImageScale::straightened(pre);
  EXPECT_EQ(back.pixel(0, 0)[1], 100);
  EXPECT_NEAR(back.pixel(1, 0)[0], 200, 2);
  EXPECT_EQ(back.pixel(2, 0)[0], 0);
  // With no source pixels to average, the result is empty and not a blank 5 × 5 picture.
  EXPECT_TRUE(ImageScale::resized(Image(), 5, 5).empty());
}
