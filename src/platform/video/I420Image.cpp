/*
 * Converts BGRA pictures to planar I420 with integer arithmetic. fromBGRA() sizes the target
 * through resize() and then walks the picture in 2 x 2 blocks, writing four luma samples and one
 * sample of each chroma plane per block; fromRGB() applies the same coefficients to a single
 * colour.
 */
#include "platform/video/I420Image.hpp"

#include <algorithm>

void I420Image::resize(int w, int h) {
  // Clearing the lowest bit turns 1279 into 1278 and 1 into 0; negative sizes end up as 0 below.
  w &= ~1;
  h &= ~1;
  width = std::max(w, 0);
  height = std::max(h, 0);
  y.resize(size_t(width) * size_t(height));
  u.resize(size_t(width / 2) * size_t(height / 2));
  v.resize(u.size());
}

namespace I420 {
namespace {

// BT.709 in limited range, in 16-bit fixed point: luma 219/255 and chroma 224/255 of full scale.
constexpr int kYR = 11966, kYG = 40254, kYB = 4064;
// Each chroma row sums to zero, so any grey gives exactly 128.
constexpr int kUR = -6596, kUG = -22189, kUB = 28785;
constexpr int kVR = 28785, kVG = -26145, kVB = -2640;
constexpr int kHalf = 1 << 15;

// White gives 16 + 219 = 235 and black 16, so luma needs no clamping. Adding kHalf before the
// shift rounds to nearest.
inline uint8_t luma(int r, int g, int b) { return uint8_t(16 + ((kYR * r + kYG * g + kYB * b + kHalf) >> 16)); }
inline uint8_t clamp8(int x) { return uint8_t(std::clamp(x, 0, 255)); }

}  // namespace

YUV fromRGB(int r, int g, int b) {
  return {luma(r, g, b), clamp8(128 + ((kUR * r + kUG * g + kUB * b + kHalf) >> 16)),
          clamp8(128 + ((kVR * r + kVG * g + kVB * b + kHalf) >> 16))};
}

bool fromBGRA(const uint8_t* bgra, int width, int height, int stride, I420Image& out) {
  // Below 2 pixels nothing would be left after dropping the odd column or row.
  if (!bgra || width < 2 || height < 2 || stride < width * 4) return false;
  if (out.width != (width & ~1) || out.height != (height & ~1)) out.resize(width, height);
  const int w = out.width, h = out.height, cw = w / 2;
  // h is even, so the second row of each pair always exists.
  for (int row = 0; row < h; row += 2) {
    const uint8_t* p0 = bgra + size_t(row) * size_t(stride);
    const uint8_t* p1 = p0 + stride;
    uint8_t* y0 = out.y.data() + size_t(row) * size_t(w);
    uint8_t* y1 = y0 + w;
    uint8_t* u = out.u.data() + size_t(row / 2) * size_t(cw);
    uint8_t* v = out.v.data() + size_t(row / 2) * size_t(cw);
    for (int col = 0; col < w; col += 2) {
      const uint8_t* a = p0 + col * 4;
      const uint8_t* c = p1 + col * 4;
      // Bytes run blue, green, red, alpha; the second pixel starts at index 4, and alpha is
      // ignored.
      y0[col] = luma(a[2], a[1], a[0]);
      y0[col + 1] = luma(a[6], a[5], a[4]);
      y1[col] = luma(c[2], c[1], c[0]);
      y1[col + 1] = luma(c[6], c[5], c[4]);
      // Chroma of the block's average colour (the conversion is linear, so this is the
      // average of the four chroma values), rounded.
      int b = a[0] + a[4] + c[0] + c[4];
      int g = a[1] + a[5] + c[1] + c[5];
      int r = a[2] + a[6] + c[2] + c[6];
      // The sums hold four pixels, so the shift grows by two bits and the rounding term fourfold.
      // Four pure blue pixels give b = 1020 and a U of 128 + 112 = 240, the same as fromRGB() for
      // one.
      u[col / 2] = clamp8(128 + ((kUR * r + kUG * g + kUB * b + 4 * kHalf) >> 18));
      v[col / 2] = clamp8(128 + ((kVR * r + kVG * g + kVB * b + 4 * kHalf) >> 18));
    }
  }
  return true;
}

}  // namespace I420
