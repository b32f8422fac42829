/*
 * Turns the bytes of an ICO or BMP file into an Image by testing the leading bytes and choosing a
 * container reader. The ICO reader picks one directory entry and hands it either to ImageDecode or
 * to the shared DIB reader, and the BMP reader strips the file header and uses that same DIB
 * reader. No state is kept between calls. Each failure passes through one helper that records the
 * reason and returns none.
 */
#include "platform/image/IcoDecode.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kIcoHeaderSize = 6;
constexpr std::size_t kIcoEntrySize = 16;
constexpr std::size_t kBmpFileHeaderSize = 14;
constexpr std::size_t kDibHeaderMinSize = 40;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Neither reader checks bounds, so the caller must have proved that at + 2 or at + 4 bytes exist.
uint16_t le16(std::span<const uint8_t> b, std::size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

std::optional<Image> fail(ImageDecodeError error, ImageDecodeError* why) {
  if (why) *why = error;
  return std::nullopt;
}

bool isIco(std::span<const uint8_t> b) {
  return b.size() >= kIcoHeaderSize && le16(b, 0) == 0 && le16(b, 2) == 1 && le16(b, 4) > 0;
}
bool isBmp(std::span<const uint8_t> b) { return b.size() >= kBmpFileHeaderSize && b[0] == 'B' && b[1] == 'M'; }

// Reads a DIB: its header at the start of dib, its pixels at pixelOffset within dib. In an icon
// the header's height counts the colour rows and the AND mask's rows together.
std::optional<Image> readDib(std::span<const uint8_t> dib, std::size_t pixelOffset, bool inIcon, int maxSide,
                             ImageDecodeError* why) {
  if (dib.size() < kDibHeaderMinSize) return fail(ImageDecodeError::corrupt, why);
  const uint32_t headerSize = le32(dib, 0);
  const int32_t rawWidth = int32_t(le32(dib, 4));
  int32_t rawHeight = int32_t(le32(dib, 8));
  const uint16_t bits = le16(dib, 14);
  const uint32_t compression = le32(dib, 16);
  if (headerSize < kDibHeaderMinSize || headerSize > dib.size()) return fail(ImageDecodeError::corrupt, why);
  if (compression != 0 || (bits != 24 && bits != 32)) return fail(ImageDecodeError::notAnImage, why);

  bool topDown = false;
  if (rawHeight < 0) {
    // Negating INT32_MIN would overflow, so it is refused before the sign is dropped.
    if (inIcon || rawHeight == INT32_MIN) return fail(ImageDecodeError::corrupt, why);
    topDown = true;
    rawHeight = -rawHeight;
  }
  const int64_t width = rawWidth;
  // A 32 × 32 icon states a height of 64, which gives 32 colour rows here.
  const int64_t height = inIcon ? rawHeight / 2 : rawHeight;
  if (width <= 0 || height <= 0) return fail(ImageDecodeError::corrupt, why);
  // The product is taken in 64 bits and only after both sides have passed, so it cannot overflow.
  if (width > maxSide || height > maxSide || width * height > ImageDecode::kMaxPixels) {
    return fail(ImageDecodeError::tooLarge, why);
  }

  const std::size_t w = std::size_t(width), h = std::size_t(height);
  // Rows are padded to whole 32-bit words: 33 pixels of 24 bits take 99 bytes and a stride of 100,
  // and their mask row takes 8 bytes.
  const std::size_t colourStride = ((w * bits + 31) / 32) * 4;
  const std::size_t maskStride = ((w + 31) / 32) * 4;
  const std::size_t colourBytes = colourStride * h;
  // The offset is compared first so that the subtraction cannot wrap; this also keeps maskAt
  // within dib for the mask test below.
  if (pixelOffset > dib.size() || dib.size() - pixelOffset < colourBytes) return fail(ImageDecodeError::corrupt, why);
  // The AND mask follows the colours in an icon; a 24-bit icon needs it, a 32-bit one has it
  // only as a fallback for an alpha channel that is all zero.
  const std::size_t maskAt = pixelOffset + colourBytes;
  const bool hasMask = inIcon && dib.size() - maskAt >= maskStride * h;
  if (inIcon && bits == 24 && !hasMask) return fail(ImageDecodeError::corrupt, why);

  Image image(static_cast<int>(w), static_cast<int>(h));
  bool anyAlpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    // Rows are normally stored bottom first: with h = 3, output row 0 reads source row 2.
    const std::size_t srcRow = topDown ? row : h - 1 - row;
    const uint8_t* src = dib.data() + pixelOffset + srcRow * colourStride;
    uint8_t* dst = image.pixel(0, int(row));
    for (std::size_t x = 0; x < w; ++x) {
      const uint8_t* p = src + x * (bits / 8);
      dst[x * 4 + 0] = p[2];
      dst[x * 4 + 1] = p[1];
      dst[x * 4 + 2] = p[0];
      dst[x * 4 + 3] = bits == 32 ? p[3] : 255;
      anyAlpha = anyAlpha || (bits == 32 && p[3] != 0);
    }
  }
  if (bits == 32 && !anyAlpha) {
    // An all-zero alpha channel means the icon predates alpha: opaque, cut by its mask if any.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  }
  // When a 32-bit icon has any non-zero alpha, that alpha stands and the mask is ignored.
  if (hasMask && (bits == 24 || !anyAlpha)) {
    for (std::size_t row = 0; row < h; ++row) {
      const uint8_t* mask = dib.data() + maskAt + (h - 1 - row) * maskStride;
      uint8_t* dst = image.pixel(0, int(row));
      for (std::size_t x = 0; x < w; ++x) {
        // A set bit means transparent, leftmost pixel in the highest bit: x = 10 tests 0x20 in
        // byte 1.
        if (mask[x / 8] & (0x80 >> (x % 8))) dst[x * 4 + 3] = 0;
      }
    }
  }
  return image;
}

std::optional<Image> readIco(std::span<const uint8_t> b, int maxSide, ImageDecodeError* why) {
  const std::size_t count = le16(b, 4);
  // The whole directory must be present before the loop reads from it; count is at most 65535, so
  // the product stays small.
  if (b.size() < kIcoHeaderSize + count * kIcoEntrySize) return fail(ImageDecodeError::corrupt, why);
  // The entry of the largest width (a width byte of 0 means 256); the first of equals wins.
  std::size_t best = 0;
  int bestWidth = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kIcoHeaderSize + i * kIcoEntrySize;
    const int width = b[at] == 0 ? 256 : b[at];
    if (width > bestWidth) {
      bestWidth = width;
      best = at;
    }
  }
  const uint32_t size = le32(b, best + 8);
  const uint32_t offset = le32(b, best + 12);
  // Testing offset before subtracting keeps a large offset from wrapping into a huge remaining
  // length.
  if (offset > b.size() || size > b.size() - offset || size == 0) return fail(ImageDecodeError::corrupt, why);
  const auto entry = b.subspan(offset, size);
  if (entry.size() >= sizeof kPngSignature && std::memcmp(entry.data(), kPngSignature, sizeof kPngSignature) == 0) {
    // ImageDecode::decode does not know maxSide, so the PNG's own header is checked against it
    // first. Without a readable size, decode runs and reports the reason.
    const auto size = ImageDecode::pixelSize(entry);
    if (size && (size->width > maxSide || size->height > maxSide)) return fail(ImageDecodeError::tooLarge, why);
    return ImageDecode::decode(entry, why);
  }
  // The pixels of an icon's DIB start right after its header, so the header size serves as the
  // pixel offset. An entry under 4 bytes gets 0 and is refused by readDib as too short.
  const std::size_t headerSize = entry.size() >= 4 ? le32(entry, 0) : 0;
  return readDib(entry, headerSize, true, maxSide, why);
}

std::optional<Image> readBmp(std::span<const uint8_t> b, int maxSide, ImageDecodeError* why) {
  const uint32_t pixelOffset = le32(b, 10);
  if (pixelOffset < kBmpFileHeaderSize) return fail(ImageDecodeError::corrupt, why);
  // The stored offset counts from the start of the file, while readDib counts from the DIB: 54
  // becomes 40.
  return readDib(b.subspan(kBmpFileHeaderSize), pixelOffset - kBmpFileHeaderSize, false, maxSide, why);
}

}  // namespace

namespace IcoDecode {

bool looksLikeIcon(std::span<const uint8_t> bytes) { return isIco(bytes) || isBmp(bytes); }

std::optional<Image> decode(std::span<const uint8_t> bytes, ImageDecodeError* why, int maxSide) {
  // A caller can tighten the limit but not raise it above kMaxSide.
  maxSide = std::min(maxSide, ImageDecode::kMaxSide);
  if (isIco(bytes)) return readIco(bytes, maxSide, why);
  if (isBmp(bytes)) return readBmp(bytes, maxSide, why);
  return fail(ImageDecodeError::notAnImage, why);
}

}  // namespace IcoDecode
