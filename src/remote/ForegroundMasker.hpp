#pragma once
// ForegroundMasker: finds the subject of a cover picture (a person or an object in front of a
// background) as a mask of one byte per pixel. SubjectLift asks it; tests inject exact masks,
// and a better masker can replace FlatBackdropMasker without touching the cut-out steps.
// instances() runs on the subject-lift queue, one call at a time.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/Image.hpp"

// One byte per pixel of the analysed picture, row by row from the top-left: 0 is background,
// 255 wholly subject, values between partly subject. Every non-zero byte counts as subject.
struct ForegroundMask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;

  uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

class ForegroundMasker {
 public:
  virtual ~ForegroundMasker() = default;
  // The mask of all subject instances in image (premultiplied RGBA), the same size as image;
  // none when the picture holds no subject ("no instances").
  virtual std::optional<ForegroundMask> instances(const Image& image) = 0;
};
