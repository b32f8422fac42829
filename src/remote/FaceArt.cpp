/*
 * Shrinks cover art to a longest side and turns it into JPEG bytes. The encoder asks the fitting
 * function for the target size, then rescales and flattens the picture only where size or alpha
 * calls for it.
 */
#include "remote/FaceArt.hpp"

#include <algorithm>
#include <cmath>

#include "platform/image/ImageEncode.hpp"
#include "platform/image/ImageScale.hpp"

namespace FaceArt {

ImageSize fitted(int width, int height, int maxSide) {
  const int longest = std::max(width, height);
  if (maxSide >= longest || longest <= 0) return {std::max(width, 1), std::max(height, 1)};
  // 4000 × 3000 with maxSide 1280 gives scale 0.32, so 1280 × 960. For 5000 × 1 the short side
  // rounds to 0 and is raised to 1.
  const double scale = static_cast<double>(maxSide) / longest;
  const auto side = [&](int v) { return std::max(1, static_cast<int>(std::round(scale * v))); };
  return {side(width), side(height)};
}

std::optional<std::vector<uint8_t>> encodeJPEG(const Image& image, int maxSide, double quality) {
  if (image.empty() || !std::isfinite(quality)) return std::nullopt;
  const ImageSize target = fitted(image.width, image.height, maxSide);
  const bool sameSize = target.width == image.width && target.height == image.height;
  bool opaque = true;
  // Alpha is every fourth byte; the scan stops at the first one below 255.
  for (size_t i = 3; i < image.rgba.size() && opaque; i += 4) opaque = image.rgba[i] == 255;
  const int libjpegQuality = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  // An opaque picture that already fits is encoded directly, with no pixel copy.
  if (sameSize && opaque) return ImageEncode::jpeg(image, libjpegQuality);
  Image drawn = sameSize ? image : ImageScale::resized(image, target.width, target.height, AlphaForm::straight);
  // The JPEG has no alpha: what is transparent shows the black underneath.
  if (!opaque) drawn = ImageScale::premultiplied(drawn);
  return ImageEncode::jpeg(drawn, libjpegQuality);
}

std::optional<ImageSize> pixelSize(std::span<const uint8_t> bytes) { return ImageDecode::pixelSize(bytes); }

}  // namespace FaceArt
