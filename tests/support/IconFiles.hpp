#pragma once
// Icon files made in memory for tests of the icon reader and the site-icon fetcher: ICO files of
// PNG and DIB entries, plain BMP files, PNG pictures of one colour.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/ImageEncode.hpp"

namespace IconFiles {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A width × height PNG of one RGBA colour.
inline Bytes png(int width, int height, uint32_t rgba = 0x3366ccff) {
  return *ImageEncode::png(Image(width, height, rgba));
}

// An uncompressed DIB (40-byte header, rows bottom-up) of one colour. In an icon (inIcon) the
// header's height counts the AND mask too and the mask follows the colours, with the
// top-left pixel masked out.
inline Bytes dib(int width, int height, int bits, uint32_t rgba, bool inIcon) {
  Bytes b;
  put32(b, 40);
  put32(b, uint32_t(width));
  put32(b, uint32_t(inIcon ? height * 2 : height));
  put16(b, 1);
  put16(b, uint32_t(bits));
  for (int i = 0; i < 6; ++i) put32(b, 0);  // compression 0, sizes, resolution, colours
  const std::size_t stride = ((std::size_t(width) * bits + 31) / 32) * 4;
  for (int row = 0; row < height; ++row) {
    Bytes line;
    for (int x = 0; x < width; ++x) {
      line.push_back(uint8_t(rgba >> 8));   // blue
      line.push_back(uint8_t(rgba >> 16));  // green
      line.push_back(uint8_t(rgba >> 24));  // red
      if (bits == 32) line.push_back(uint8_t(rgba));
    }
    line.resize(stride, 0);
    b.insert(b.end(), line.begin(), line.end());
  }
  if (inIcon) {
    const std::size_t maskStride = ((std::size_t(width) + 31) / 32) * 4;
    for (int row = 0; row < height; ++row) {
      Bytes line(maskStride, 0);
      if (row == height - 1) line[0] = 0x80;  // bottom-up: the last row is the top one
      b.insert(b.end(), line.begin(), line.end());
    }
  }
  return b;
}

// An ICO file of the given entries (each a PNG or an icon DIB), widths as the directory says.
inline Bytes ico(const std::vector<std::pair<int, Bytes>>& entries) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, uint32_t(entries.size()));
  std::size_t offset = 6 + 16 * entries.size();
  for (const auto& [width, data] : entries) {
    b.push_back(uint8_t(width >= 256 ? 0 : width));
    b.push_back(uint8_t(width >= 256 ? 0 : width));
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, 32);
    put32(b, uint32_t(data.size()));
    put32(b, uint32_t(offset));
    offset += data.size();
  }
  for (const auto& entry : entries) b.insert(b.end(), entry.second.begin(), entry.second.end());
  return b;
}

// A plain BMP file of one colour.
inline Bytes bmp(int width, int height, int bits, uint32_t rgba) {
  Bytes pixels = dib(width, height, bits, rgba, false);
  Bytes b = {'B', 'M'};
  put32(b, uint32_t(14 + pixels.size()));
  put32(b, 0);
  put32(b, 14 + 40);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace IconFiles
