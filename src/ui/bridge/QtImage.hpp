#pragma once
// The views hold pictures as Image (8-bit RGBA, rows without padding); Qt paints QImage. The one
// conversion the views use: a deep copy, so the QImage outlives the Image it came from.
#include <QImage>
#include <cstring>

#include "platform/image/Image.hpp"

inline QImage toQImage(const Image& image) {
  QImage out(image.width, image.height, QImage::Format_RGBA8888);
  for (int y = 0; y < image.height; ++y) std::memcpy(out.scanLine(y), image.pixel(0, y), image.stride());
  return out;
}
