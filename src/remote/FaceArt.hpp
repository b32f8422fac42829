#pragma once
// FaceArt: fits and encodes the face's cover art, and reads the pixel size of encoded images.
// Pure functions; any normal thread (the face host encodes on its encode queue).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/image/ImageDecode.hpp"

namespace FaceArt {

// The art's longest side and JPEG quality on the face.
constexpr int kMaxSide = 1280;
constexpr double kQuality = 0.72;

// w × h fitted into maxSide on its longest side: scaled by maxSide ÷ longest side, rounded
// (halves away from zero), each side at least 1; never enlarged. (0, 0) gives 1 × 1.
ImageSize fitted(int width, int height, int maxSide);

// The picture fitted into maxSide (high-quality downscale), as an opaque RGB JPEG at quality
// 0…1 (0.72 → libjpeg quality 72). Transparent parts are composited over black. None for an
// empty picture, a quality that is not a number, or a failed encode.
std::optional<std::vector<uint8_t>> encodeJPEG(const Image& image, int maxSide, double quality);

// The pixel size of PNG or JPEG bytes from their header; none when they are neither.
std::optional<ImageSize> pixelSize(std::span<const uint8_t> bytes);

}  // namespace FaceArt
