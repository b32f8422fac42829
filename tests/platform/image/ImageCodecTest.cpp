// Decoding and encoding PNG and JPEG: round trips, the size limits, damaged input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageEncode.hpp"
#include "support/AllocationProbeGuard.hpp"

namespace {

// A picture with every byte varied, alpha included.
Image noisy(int w, int h, uint32_t seed) {
  Image image(w, h);
  std::mt19937 rng(seed);
  // The output of mt19937 is fixed by the C++ standard, so a seed gives the same picture on every
  // platform.
  for (auto& b : image.rgba) b = static_cast<uint8_t>(rng());
  return image;
}

// A smooth opaque picture, which JPEG keeps close.
Image smooth(int w, int h) {
  Image image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = image.pixel(x, y);
      // Dividing by w - 1 makes the last column reach 255 exactly: for w = 96, 95 × 255 ÷ 95 =
      // 255. Both sides must therefore be at least 2, or this divides by zero.
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = 128;
      p[3] = 255;
    }
  return image;
}

// PNG stores its integers with the highest byte first: 100000 becomes 00 01 86 A0.
std::vector<uint8_t> bigEndian32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A PNG signature and IHDR chunk naming the given size (nothing after it).
std::vector<uint8_t> pngHeader(uint32_t w, uint32_t h) {
  // After the 8-byte signature comes the chunk length, 13, which counts the IHDR data but not its
  // type or CRC.
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (uint8_t x : bigEndian32(v)) b.push_back(x);
  // Depth 8 and colour type 6 mean RGBA with 8 bits per channel. The CRC is four zeros and not a
  // computed checksum, so this header suits only tests of what is read from the size fields.
  for (uint8_t x : {8, 6, 0, 0, 0, 0, 0, 0, 0}) b.push_back(x);  // depth, colour type, methods, CRC
  return b;
}

// n must not exceed the size of b, since the iterator would otherwise run past the end.
std::vector<uint8_t> cut(const std::vector<uint8_t>& b, size_t n) { return {b.begin(), b.begin() + long(n)}; }

}  // namespace

TEST(PlatformImageCodec, PngRoundTripKeepsEveryByte) {
  // The sizes cover a single pixel, odd sides, and a width above 255 that does not fit in one
  // byte.
  for (auto [w, h] : {std::pair{1, 1}, {37, 23}, {300, 2}}) {
    const Image image = noisy(w, h, uint32_t(w * 31 + h));
    const auto png = ImageEncode::png(image);
    ASSERT_TRUE(png);
    const auto back = ImageDecode::decode(*png);
    ASSERT_TRUE(back) << w << "x" << h;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    // Alpha is random too, so colour under low alpha must come back unchanged. A codec that
    // premultiplied on the way would lose it.
    EXPECT_EQ(back->rgba, image.rgba);
    EXPECT_EQ(ImageDecode::pixelSize(*png), (ImageSize{w, h}));
  }
}

TEST(PlatformImageCodec, JpegRoundTripStaysCloseAndIsOpaque) {
  const Image image = smooth(96, 64);
  const auto jpeg = ImageEncode::jpeg(image, 90);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 2u);
  // FF D8 is the start-of-image marker that opens a JPEG file.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ(ImageDecode::pixelSize(*jpeg), (ImageSize{96, 64}));
  const auto back = ImageDecode::decode(*jpeg);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 96);
  ASSERT_EQ(back->height, 64);
  long total = 0;
  int worst = 0;
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    // JPEG carries no alpha, so each fourth byte has to be filled in as opaque and is kept out of
    // the colour error.
    if (i % 4 == 3) {
      EXPECT_EQ(back->rgba[i], 255);
      continue;
    }
    const int d = std::abs(int(back->rgba[i]) - int(image.rgba[i]));
    total += d;
    worst = std::max(worst, d);
  }
  // The mean is taken over the 18432 colour bytes. The limit on the worst byte catches a local
  // error that the mean would hide.
  EXPECT_LT(double(total) / (96 * 64 * 3), 2.0);
  EXPECT_LT(worst, 24);
}

TEST(PlatformImageCodec, JpegQualityIsClampedAndOrdersSize) {
  // Noise has much fine detail, so its compressed size depends strongly on the quality.
  const Image image = noisy(64, 64, 7);
  const auto low = ImageEncode::jpeg(image, 0);    // taken as 1
  const auto high = ImageEncode::jpeg(image, 150);  // taken as 100
  ASSERT_TRUE(low);
  ASSERT_TRUE(high);
  EXPECT_LT(low->size(), high->size());
  // An empty picture gives no file, whatever the format.
  EXPECT_FALSE(ImageEncode::jpeg(Image(), 80));
  EXPECT_FALSE(ImageEncode::png(Image()));
}

TEST(PlatformImageCodec, OversizedHeadersAreRefusedBeforeAnyAllocation) {
  REQUIRE_ALLOCATION_PROBE();
  auto jpeg = *ImageEncode::jpeg(smooth(16, 16), 80);
  // Patch the frame header to 60000 × 60000 (JPEG's 16-bit sides cannot name 100,000).
  for (size_t i = 2; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the marker FF C0 come two length bytes and one precision byte, so the height is at
      // offsets 5 and 6 and the width at 7 and 8. 0xEA60 is 60000.
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
      break;
    }
  // Proves that the patch hit the frame header; without it the size would still read 16 × 16 and
  // the jpeg case would test nothing.
  ASSERT_EQ(ImageDecode::pixelSize(jpeg), (ImageSize{60000, 60000}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // 100000 × 100000 is ten thousand million, more than 32 bits hold, so a pixel count in 32 bits
  // would wrap before it was compared.
  const Case cases[] = {
      {"png 100000x100000", pngHeader(100000, 100000)},
      {"png side above the limit", pngHeader(ImageDecode::kMaxSide + 1, 10)},
      {"png 9000x8000 (72 megapixels)", pngHeader(9000, 8000)},
      {"jpeg 60000x60000", jpeg},
  };
  for (const Case& c : cases) {
    ImageDecodeError why = ImageDecodeError::corrupt;
    // Only the decode call stands between arm and disarm. The checks come afterwards because a
    // failing one builds a message, which could allocate and be counted.
    AllocationProbe::arm();
    const bool decoded = ImageDecode::decode(c.bytes, &why).has_value();
    const AllocationProbe::Window window = AllocationProbe::disarm();
    EXPECT_FALSE(decoded) << c.name;
    EXPECT_EQ(why, ImageDecodeError::tooLarge) << c.name;
    EXPECT_EQ(window.allocs, 0u) << c.name;
  }
}

TEST(PlatformImageCodec, TruncatedAndGarbageFilesGiveNone) {
  const auto png = *ImageEncode::png(noisy(40, 40, 3));
  const auto jpeg = *ImageEncode::jpeg(noisy(40, 40, 4), 85);
  std::vector<uint8_t> random(4000);
  std::mt19937 rng(11);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  // Both keep a valid opening, so the garbage gets past the format check and has to be caught by
  // the decoder itself.
  std::vector<uint8_t> pngGarbage = cut(png, 8), jpegGarbage = {0xFF, 0xD8, 0xFF};
  pngGarbage.insert(pngGarbage.end(), random.begin(), random.end());
  jpegGarbage.insert(jpegGarbage.end(), random.begin(), random.end());
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ImageDecodeError why;
  };
  // Input that does not open like a PNG or JPEG is notAnImage; once the opening matches, any
  // damage is corrupt. The first 33 bytes of a PNG are the signature and the whole IHDR chunk.
  // Dropping 20 bytes removes the 12-byte IEND chunk and 8 bytes before it, and even then no
  // partly filled picture may come back.
  const Case cases[] = {
      {"empty", {}, ImageDecodeError::notAnImage},
      {"random", random, ImageDecodeError::notAnImage},
      {"gif", gif, ImageDecodeError::notAnImage},
      {"png signature only", cut(png, 8), ImageDecodeError::corrupt},
      {"png header only", cut(png, 33), ImageDecodeError::corrupt},
      {"png half", cut(png, png.size() / 2), ImageDecodeError::corrupt},
      {"png without its last 20 bytes", cut(png, png.size() - 20), ImageDecodeError::corrupt},
      {"png signature then garbage", pngGarbage, ImageDecodeError::corrupt},
      {"jpeg start only", cut(jpeg, 3), ImageDecodeError::corrupt},
      {"jpeg half", cut(jpeg, jpeg.size() / 2), ImageDecodeError::corrupt},
      {"jpeg without its last 40 bytes", cut(jpeg, jpeg.size() - 40), ImageDecodeError::corrupt},
      {"jpeg start then garbage", jpegGarbage, ImageDecodeError::corrupt},
  };
  for (const Case& c : cases) {
    // No case expects tooLarge, so each expected value must have been written by decode.
    ImageDecodeError why = ImageDecodeError::tooLarge;
    EXPECT_FALSE(ImageDecode::decode(c.bytes, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  EXPECT_FALSE(ImageDecode::pixelSize(random));
  // Ten bytes end before a frame header could be complete, so there is no size to report.
  EXPECT_FALSE(ImageDecode::pixelSize(cut(jpeg, 10)));
  EXPECT_FALSE(ImageDecode::describe(ImageDecodeError::corrupt).empty());
}

TEST(PlatformImageCodec, PixelSizeFindsTheFrameAfterOtherSegments) {
  // SOI, an APP0 segment, a progressive frame header (SOF2) of 321 × 123.
  const std::vector<uint8_t> progressive = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF,
                                            0xC2, 0x00, 0x0B, 0x08, 0x00, 0x7B, 0x01, 0x41, 0x01};
  // The APP0 length of 4 includes its own two bytes, so the next marker follows two bytes of
  // payload, here with an extra FF as legal fill. The height comes first: 0x007B is 123 and 0x0141
  // is 321. The array ends before the declared end of the frame header, which does not matter for
  // the size.
  EXPECT_EQ(ImageDecode::pixelSize(progressive), (ImageSize{321, 123}));
  // A huffman table segment (C4) is not a frame.
  const std::vector<uint8_t> tablesOnly = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x07, 0, 0, 0, 0, 0, 0xFF, 0xD9};
  // C4 lies among the frame codes C0 to CF, so a plain range test would take the table bytes for a
  // size.
  EXPECT_FALSE(ImageDecode::pixelSize(tablesOnly));
  // A side of zero is no usable size, even in a header that is otherwise well formed.
  EXPECT_FALSE(ImageDecode::pixelSize(pngHeader(0, 10)));
}
