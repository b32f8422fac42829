#pragma once
// ImageEncode: an Image to JPEG or PNG bytes. Pure functions; any normal thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/Image.hpp"

namespace ImageEncode {

// Baseline JPEG of the RGB channels (alpha is left out) at quality 1…100 (clamped); none for
// an empty picture or when the library fails.
std::optional<std::vector<uint8_t>> jpeg(const Image& image, int quality);

// 8-bit RGBA PNG of the picture as it is (straight alpha, the form PNG stores); none for an
// empty picture or when the library fails.
std::optional<std::vector<uint8_t>> png(const Image& image);

}  // namespace ImageEncode
