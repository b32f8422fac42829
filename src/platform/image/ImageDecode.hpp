#pragma once
// ImageDecode: PNG and JPEG bytes from outside (cover art from players and web pages) to an
// Image of straight-alpha RGBA. Made for untrusted input: the size in the header is checked
// against the limits below before any pixel memory is allocated, the libraries' error exits
// come back as values, and a truncated or damaged file gives none (never a half-grey picture).
// Any other format gives none. Pure functions; any normal thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/image/Image.hpp"

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

enum class ImageDecodeError {
  notAnImage,  // neither a PNG nor a JPEG signature
  tooLarge,    // the header names a size beyond the limits
  corrupt,     // the library refused the data (damaged, truncated or unsupported)
};

namespace ImageDecode {

// The largest width or height we decode.
constexpr int kMaxSide = 16384;
// The largest number of pixels we decode (64 megapixels: 256 MB of RGBA).
constexpr int64_t kMaxPixels = 64'000'000;
// The most scans a progressive JPEG may have; each one is a pass over the whole picture, so a
// file of thousands of tiny scans would otherwise cost minutes of work.
constexpr int kMaxJpegScans = 500;

// The picture, or none with the reason in *why (when given).
std::optional<Image> decode(std::span<const uint8_t> bytes, ImageDecodeError* why = nullptr);

// The pixel size a PNG (IHDR) or JPEG (SOF) header names, without decoding; none when the bytes
// are neither or the header is cut short or names a zero side. No size limit is applied.
std::optional<ImageSize> pixelSize(std::span<const uint8_t> bytes);

// A sentence for the error.
std::string_view describe(ImageDecodeError error);

}  // namespace ImageDecode
