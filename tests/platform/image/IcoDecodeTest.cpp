// Reading ICO and BMP icons: entry choice, the DIB forms, the mask, and hostile headers.
#include <gtest/gtest.h>

#include "platform/image/IcoDecode.hpp"
#include "support/IconFiles.hpp"

namespace {

using IconFiles::Bytes;

std::optional<Image> read(const Bytes& b, ImageDecodeError* why = nullptr, int maxSide = ImageDecode::kMaxSide) {
  return IcoDecode::decode(std::span<const uint8_t>(b.data(), b.size()), why, maxSide);
}

// Packs a pixel as 0xRRGGBBAA, the order of the colour constants given to IconFiles, so both can
// be compared directly. Red 0x10, green 0x20, blue 0x30 and alpha 0xff give 0x102030ff.
uint32_t rgbaAt(const Image& image, int x, int y) {
  const uint8_t* p = image.pixel(x, y);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// PNG and DIB entries are mixed in both ways, so the form cannot decide the choice: a 32-pixel PNG
// beats a 16-pixel DIB, and a 48-pixel DIB beats a 16-pixel PNG. Plain BMP files go through the
// same decode call.
TEST(IcoDecode, TakesTheWidestEntryWhateverItsForm) {
  struct Case {
    const char* name;
    Bytes file;
    int width;
    uint32_t centre;
  };
  const Case cases[] = {
      {"png wider than dib", IconFiles::ico({{16, IconFiles::dib(16, 16, 32, 0xff0000ff, true)}, {32, IconFiles::png(32, 32, 0x00ff00ff)}}),
       32, 0x00ff00ff},
      {"dib wider than png", IconFiles::ico({{16, IconFiles::png(16, 16)}, {48, IconFiles::dib(48, 48, 32, 0x102030ff, true)}}),
       48, 0x102030ff},
      {"24-bit dib", IconFiles::ico({{32, IconFiles::dib(32, 32, 24, 0x405060ff, true)}}), 32, 0x405060ff},
      {"width byte 0 is 256", IconFiles::ico({{64, IconFiles::png(64, 64)}, {256, IconFiles::png(256, 256, 0xabcdefff)}}),
       256, 0xabcdefff},
      {"plain bmp, 24 bits", IconFiles::bmp(40, 20, 24, 0x0a0b0cff), 40, 0x0a0b0cff},
      {"plain bmp, 32 bits", IconFiles::bmp(33, 7, 32, 0x0a0b0c80), 33, 0x0a0b0c80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = read(c.file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    // The colour is taken at the centre because the mask in the DIB fixtures makes the top left
    // pixel transparent.
    EXPECT_EQ(rgbaAt(*image, image->width / 2, image->height / 2), c.centre);
  }
}

TEST(IcoDecode, AppliesTheAndMaskWhereThereIsNoAlpha) {
  // 24 bits: the mask is the only transparency.
  auto rgb = read(IconFiles::ico({{32, IconFiles::dib(32, 32, 24, 0x405060ff, true)}}));
  ASSERT_TRUE(rgb);
  // The mask clears only the alpha; the colour bytes under it stay as stored. The fixture masks
  // pixel (0, 0) and leaves its neighbour visible.
  EXPECT_EQ(rgbaAt(*rgb, 0, 0), 0x40506000u);
  EXPECT_EQ(rgbaAt(*rgb, 1, 0), 0x405060ffu);
  // 32 bits with an alpha channel of zeros: opaque, then cut by the mask.
  auto noAlpha = read(IconFiles::ico({{32, IconFiles::dib(32, 32, 32, 0x40506000, true)}}));
  ASSERT_TRUE(noAlpha);
  // An alpha channel with nothing but zeros counts as absent. Otherwise the whole icon would
  // vanish, where here the unmasked corner (31, 31) comes out with alpha 0xff.
  EXPECT_EQ(rgbaAt(*noAlpha, 0, 0), 0x40506000u);
  EXPECT_EQ(rgbaAt(*noAlpha, 31, 31), 0x405060ffu);
  // 32 bits with alpha: the alpha wins, the mask is ignored.
  auto alpha = read(IconFiles::ico({{32, IconFiles::dib(32, 32, 32, 0x40506080, true)}}));
  ASSERT_TRUE(alpha);
  // This is the pixel the mask would cut, yet it keeps its 0x80.
  EXPECT_EQ(rgbaAt(*alpha, 0, 0), 0x40506080u);
}

// The damaged icons all derive from one valid file with a single change, so the error reported
// belongs to that change.
TEST(IcoDecode, RefusesWhatItCannotOrMustNotRead) {
  Bytes good = IconFiles::ico({{32, IconFiles::dib(32, 32, 32, 0x112233ff, true)}});
  // ICO and DIB fields are little-endian, so the lowest byte goes first.
  auto withU32 = [&](std::size_t at, uint32_t v) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  // The 6-byte file header and one 16-byte directory entry put the DIB at offset 22. Within the
  // entry, the data size is at 8 and the data offset at 12.
  const std::size_t dibAt = 6 + 16;
  struct Case {
    const char* name;
    Bytes file;
    ImageDecodeError error;
  };
  Bytes eightBit = good;
  // Offset 14 of the DIB header is the bit count, changed here from 32 to 8.
  eightBit[dibAt + 14] = 8;
  // Offset 16 is the compression field, where 1 means run-length encoding.
  Bytes rle = withU32(dibAt + 16, 1);
  // Forms that are not supported give notAnImage, while broken sizes and offsets give corrupt. The
  // pixel cut removes 1024 bytes: the 128-byte mask (32 rows of 4 bytes) and 896 bytes of pixels,
  // or seven rows. A width of 0xffffffff reads as -1 in the signed field.
  const Case cases[] = {
      {"empty", {}, ImageDecodeError::notAnImage},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, ImageDecodeError::notAnImage},
      {"html", {'<', 'h', 't', 'm', 'l', '>'}, ImageDecodeError::notAnImage},
      {"directory cut short", Bytes(good.begin(), good.begin() + 12), ImageDecodeError::corrupt},
      {"entry past the end", withU32(6 + 12, uint32_t(good.size())), ImageDecodeError::corrupt},
      {"entry size past the end", withU32(6 + 8, 0xfffffff0u), ImageDecodeError::corrupt},
      {"pixels cut short", Bytes(good.begin(), good.end() - 32 * 4 * 8), ImageDecodeError::corrupt},
      {"huge width in the dib", withU32(dibAt + 4, 0x7fffffffu), ImageDecodeError::tooLarge},
      {"negative width", withU32(dibAt + 4, 0xffffffffu), ImageDecodeError::corrupt},
      {"header size past the entry", withU32(dibAt, 0x10000000u), ImageDecodeError::corrupt},
      {"8-bit palette", eightBit, ImageDecodeError::notAnImage},
      {"rle", rle, ImageDecodeError::notAnImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageDecodeError why = ImageDecodeError::notAnImage;
    EXPECT_FALSE(read(c.file, &why));
    EXPECT_EQ(why, c.error);
  }
}

TEST(IcoDecode, AppliesTheCallersSideLimitToEveryForm) {
  ImageDecodeError why{};
  // The limit given by the caller has to hold for a PNG entry as well as for the DIB forms below.
  EXPECT_FALSE(read(IconFiles::ico({{64, IconFiles::png(64, 64)}}), &why, 48));
  EXPECT_EQ(why, ImageDecodeError::tooLarge);
  EXPECT_FALSE(read(IconFiles::ico({{64, IconFiles::dib(64, 64, 32, 0xff, true)}}), &why, 48));
  EXPECT_EQ(why, ImageDecodeError::tooLarge);
  // Only the height is over the limit, so checking the width alone would let this one through.
  EXPECT_FALSE(read(IconFiles::bmp(10, 64, 24, 0xff), &why, 48));
  EXPECT_EQ(why, ImageDecodeError::tooLarge);
  // A side equal to the limit is still accepted.
  EXPECT_TRUE(read(IconFiles::bmp(48, 48, 24, 0xff), &why, 48));
}

}  // namespace
