#pragma once
// Image: an owned picture of 8-bit RGBA pixels, row by row from the top-left corner, with no
// padding between rows (stride = 4 × width). A plain value: copy it, or share one immutable
// picture as std::shared_ptr<const Image>. Decoders, encoders and scaling live beside it.
#include <cstddef>
#include <cstdint>
#include <vector>

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // 4 × width × height bytes

  Image() = default;
  // A picture of the given size filled with one colour (transparent black by default).
  Image(int w, int h, uint32_t fillRGBA = 0) : width(w < 0 ? 0 : w), height(h < 0 ? 0 : h) {
    rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = static_cast<uint8_t>(fillRGBA >> 24);
      rgba[i + 1] = static_cast<uint8_t>(fillRGBA >> 16);
      rgba[i + 2] = static_cast<uint8_t>(fillRGBA >> 8);
      rgba[i + 3] = static_cast<uint8_t>(fillRGBA);
    }
  }

  bool empty() const { return width <= 0 || height <= 0; }
  size_t stride() const { return static_cast<size_t>(width) * 4; }
  // The four bytes of pixel (x, y); the caller keeps x and y inside the picture.
  uint8_t* pixel(int x, int y) { return rgba.data() + static_cast<size_t>(y) * stride() + static_cast<size_t>(x) * 4; }
  const uint8_t* pixel(int x, int y) const {
    return rgba.data() + static_cast<size_t>(y) * stride() + static_cast<size_t>(x) * 4;
  }
};
