#include "remote/FaceTestImage.hpp"

#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageDraw.hpp"

namespace FaceTestImage {

std::optional<Image> make(int side) {
  if (side <= 0 || side > ImageDecode::kMaxSide) return std::nullopt;
  const double s = side;
  Image image(side, side, 0x000000FF);
  // The design's rectangles and points have their origin at the bottom-left corner; ours is the
  // top-left, so every y is flipped: a rectangle (x, y, w, h) lands at (x, s − y − h, w, h).
  const GradientStop stops[] = {
      {0, {0.2, 0.5, 0.9, 1}}, {0.55, {0.55, 0.12, 0.4, 1}}, {1, {0.04, 0.04, 0.07, 1}}};
  ImageDraw::fillLinearGradient(image, {0, s}, {s, 0}, stops);
  ImageDraw::fillEllipse(image, {0.52 * s, s - 0.55 * s - 0.3 * s, 0.3 * s, 0.3 * s}, {1, 1, 1, 1}, 0.88);
  ImageDraw::fillEllipse(image, {0.5 * s, s - 0.5 * s - 0.16 * s, 0.16 * s, 0.16 * s}, {0, 0, 0, 1}, 0.35);
  return image;
}

}  // namespace FaceTestImage
