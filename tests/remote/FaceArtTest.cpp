// The face art cap: fitting, the JPEG encode, the header size probe and the test image.
#include <gtest/gtest.h>

#include <random>

#include "platform/image/ImageDecode.hpp"
#include "remote/FaceArt.hpp"
#include "remote/FaceTestImage.hpp"

TEST(FaceArt, BigCoverIsCappedAt1280) {
  const auto big = FaceTestImage::make(3000);
  ASSERT_TRUE(big);
  const auto jpeg = FaceArt::encodeJPEG(*big, FaceArt::kMaxSide, FaceArt::kQuality);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(FaceArt::pixelSize(*jpeg), (ImageSize{1280, 1280}));
  EXPECT_GE(jpeg->size(), 1u);
  EXPECT_LT(jpeg->size(), 400'000u);
  // FF D8 is the start-of-image marker that opens a JPEG stream.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
}

TEST(FaceArt, FitKeepsAspectRoundsAndNeverEnlarges) {
  struct Case {
    int w, h, maxSide;
    ImageSize expected;
  };
  // The longer side is scaled to maxSide and the other follows: 1000 × 1280 ÷ 3000 = 426.67 gives
  // 427. A side that would round to 0 becomes 1, as in 5000 × 1, where 0.256 gives 1; an empty 0 ×
  // 0 also gives 1 × 1.
  const Case cases[] = {
      {3000, 1000, 1280, {1280, 427}}, {1000, 3000, 1280, {427, 1280}}, {640, 480, 1280, {640, 480}},
      {0, 0, 1280, {1, 1}},            {5000, 1, 1280, {1280, 1}},      {1280, 1280, 1280, {1280, 1280}},
      {2561, 2, 1280, {1280, 1}},      {2000, 5, 1280, {1280, 3}},  // 3.2 rounds down; 1280 ÷ 2000 × 5
  };
  for (const Case& c : cases)
    EXPECT_EQ(FaceArt::fitted(c.w, c.h, c.maxSide), c.expected) << c.w << "x" << c.h << " in " << c.maxSide;
  EXPECT_EQ(FaceArt::fitted(3, 1, 2), (ImageSize{2, 1}));  // 0.667 rounds up to 1, and at least 1
}

TEST(FaceArt, SmallCoverKeepsItsSize) {
  const auto small = FaceTestImage::make(300);
  ASSERT_TRUE(small);
  const auto jpeg = FaceArt::encodeJPEG(*small, 1280, 0.72);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(FaceArt::pixelSize(*jpeg), (ImageSize{300, 300}));
}

TEST(FaceArt, TransparentArtShowsBlackAndBadArgumentsGiveNone) {
  const Image clearRed(40, 20, 0xFF000000);
  const auto jpeg = FaceArt::encodeJPEG(clearRed, 1280, 0.72);
  ASSERT_TRUE(jpeg);
  const auto back = ImageDecode::decode(*jpeg);
  ASSERT_TRUE(back);
  // Checks red at the centre of the 40 × 20 picture. JPEG is lossy, so black is accepted as
  // anything below 8 and not as exactly 0.
  EXPECT_LT(back->pixel(20, 10)[0], 8);
  EXPECT_FALSE(FaceArt::encodeJPEG(Image(), 1280, 0.72));
  // NaN is false in every ordered comparison, so a range test such as q < 0 || q > 1 would let it
  // through; it needs its own refusal.
  EXPECT_FALSE(FaceArt::encodeJPEG(clearRed, 1280, std::nan("")));
}

TEST(FaceArt, PixelSizeOfRandomBytesIsNone) {
  // The fixed seed gives the same 2048 bytes on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::vector<uint8_t> random(2048);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  EXPECT_FALSE(FaceArt::pixelSize(random));
  EXPECT_FALSE(FaceArt::pixelSize({}));
}

TEST(FaceTestImage, MakesTheGradientAndTheTwoDiscs) {
  EXPECT_FALSE(FaceTestImage::make(0));
  EXPECT_FALSE(FaceTestImage::make(-4));
  const auto image = FaceTestImage::make(200);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 200);
  ASSERT_EQ(image->height, 200);
  // Colour may differ by 3 per channel for rounding, but alpha has to be exactly 255.
  const auto near = [](const uint8_t* p, int r, int g, int b) {
    return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3 && p[3] == 255;
  };
  EXPECT_TRUE(near(image->pixel(0, 199), 51, 128, 230));  // stop 0 at the design's origin, bottom-left
  EXPECT_TRUE(near(image->pixel(199, 0), 10, 10, 18));    // stop 1 at the opposite corner
  // The design counts y from the bottom and pixel rows count from the top. At side 200 the centre
  // is x = 0.67 × 200 = 134, row (1 − 0.70) × 200 = 60, so row 50 lies ten rows above it.
  EXPECT_GT(image->pixel(134, 50)[0], 200);               // white disc centred at (0.67, 0.70) bottom-up
  // By the same conversion the dark spot's centre is x = 116, row 84, so this pixel is 8 columns
  // and 4 rows away from it.
  const uint8_t* spot = image->pixel(124, 80);            // in the dark spot centred at (0.58, 0.58) bottom-up
  const uint8_t* beside = image->pixel(140, 70);          // beside it, in the white disc only
  EXPECT_LT(spot[0], beside[0] - 40);
  // Alpha is every fourth byte from index 3. ASSERT stops at the first bad one instead of
  // reporting up to 40,000.
  for (size_t i = 3; i < image->rgba.size(); i += 4) ASSERT_EQ(image->rgba[i], 255);
}
