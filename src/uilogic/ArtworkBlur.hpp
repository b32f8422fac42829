#pragma once
// The format card's artwork background without a toolkit: the artwork resized to fill a card
// (cropped, aspect kept), blurred and given more colour. The blur approximates a Gaussian of
// standard deviation radius ÷ 2 with three box passes each way, worked at a reduced scale (the
// card draws the small image scaled up, which the blur makes invisible); edges repeat their
// outer pixels. Saturation moves each channel away from its Rec. 709 luma:
// c' = Y + s × (c − Y), clamped to 0 … 1. Any thread; made once per artwork, off the paint path.
#include "platform/image/Image.hpp"

namespace ArtworkBlur {

inline constexpr double kRadius = 60;
inline constexpr double kSaturation = 1.15;
inline constexpr int kScale = 4;

// The blurred picture for a card width × height (in points), 1 ÷ scale of that size (at least
// 1 × 1); an empty artwork gives an empty picture.
Image blurredArtwork(const Image& artwork, int width, int height, double radius = kRadius,
                     double saturation = kSaturation, int scale = kScale);

// The saturation step on its own, in place.
void saturate(Image& image, double saturation);

}  // namespace ArtworkBlur
