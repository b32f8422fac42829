#pragma once
// ImageScale: high-quality resizing of RGBA pictures by area averaging (every destination pixel
// is the average of the source area it covers, partial pixels weighted by their share), and the
// conversions between straight and premultiplied alpha. Pure functions; any normal thread.
#include "platform/image/Image.hpp"

// How the colour bytes of a picture relate to its alpha.
enum class AlphaForm {
  straight,       // colour independent of alpha (what PNG stores; Image's usual form)
  premultiplied,  // colour already multiplied by alpha
};

namespace ImageScale {

// The picture resized to width × height (each at least 1), in the same alpha form. Colours are
// averaged weighted by alpha, so transparent pixels never darken an edge. Meant for shrinking;
// enlarging repeats source pixels. An empty source gives an empty picture.
Image resized(const Image& source, int width, int height, AlphaForm form = AlphaForm::straight);

// Straight → premultiplied (each colour × alpha ÷ 255, rounded).
Image premultiplied(const Image& straight);
// Premultiplied → straight (each colour × 255 ÷ alpha, rounded, at most 255; 0 where alpha is 0).
Image straightened(const Image& premultiplied);

}  // namespace ImageScale
