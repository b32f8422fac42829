// fuzz-links: quillary_platform_desktop
// Cover art and site icons from players and web pages, read as the program reads them: the
// header probe, the full decode with its size limits, and the ICO/BMP icon reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/image/IcoDecode.hpp"
#include "platform/image/ImageDecode.hpp"

namespace {

void touch(const Image& image) {
  // Touch the corners so a wrong buffer size shows under the sanitizers.
  volatile uint8_t sink = image.rgba.front();
  sink = image.rgba.back();
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)ImageDecode::pixelSize(bytes);
  ImageDecodeError why = ImageDecodeError::notAnImage;
  if (auto image = ImageDecode::decode(bytes, &why)) touch(*image);
  // The site-icon fetcher's side limit.
  if (auto icon = IcoDecode::decode(bytes, &why, 4096)) touch(*icon);
  return 0;
}
