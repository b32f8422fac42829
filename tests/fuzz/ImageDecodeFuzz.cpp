// fuzz-links: quillary_platform
// Cover art bytes from players and web pages, read as the program reads them: the header probe,
// then the full decode with its size limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/image/ImageDecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)ImageDecode::pixelSize(bytes);
  ImageDecodeError why = ImageDecodeError::notAnImage;
  if (auto image = ImageDecode::decode(bytes, &why)) {
    // Touch the corners so a wrong buffer size shows under the sanitizers.
    volatile uint8_t sink = image->rgba.front();
    sink = image->rgba.back();
    (void)sink;
  }
  return 0;
}
