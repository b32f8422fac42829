/*
 * Turns a picture into a small, blurred, more colourful backdrop. fillCrop averages it into a
 * float plane, boxBlur smooths that plane three times in place, and blurredArtwork turns the
 * result back into bytes and saturates them. Colour stays multiplied by alpha until the blur is
 * done, so transparent pixels don't bleed their hidden colour into their neighbours.
 */
#include "uilogic/ArtworkBlur.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ArtworkBlur {

namespace {

// Premultiplied float RGBA, row by row.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<float> px;
  float* at(int x, int y) { return px.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// Resizes to fill width × height: scaled to cover, centred, each target pixel the average of
// the source pixels under it.
Plane fillCrop(const Image& art, int width, int height) {
  Plane out{width, height, std::vector<float>(static_cast<size_t>(width) * height * 4, 0.0f)};
  // The larger ratio makes the picture cover the target, and x0 and y0 centre the overflow. A 400
  // × 200 picture on 100 × 100 gives s = 0.5, x0 = 100 and y0 = 0, so source columns 100 to 299
  // are used.
  const double s = std::max(double(width) / art.width, double(height) / art.height);
  const double x0 = (art.width - width / s) / 2;
  const double y0 = (art.height - height / s) / 2;
  for (int y = 0; y < height; ++y) {
    const int sy0 = std::clamp(int(std::floor(y0 + y / s)), 0, art.height - 1);
    // The lower bound sy0 + 1 keeps at least one source row even when the picture is enlarged;
    // with the same rule for columns, n below is never zero.
    const int sy1 = std::clamp(int(std::ceil(y0 + (y + 1) / s)), sy0 + 1, art.height);
    for (int x = 0; x < width; ++x) {
      const int sx0 = std::clamp(int(std::floor(x0 + x / s)), 0, art.width - 1);
      const int sx1 = std::clamp(int(std::ceil(x0 + (x + 1) / s)), sx0 + 1, art.width);
      double sum[4] = {0, 0, 0, 0};
      for (int sy = sy0; sy < sy1; ++sy) {
        const uint8_t* p = art.pixel(sx0, sy);
        for (int sx = sx0; sx < sx1; ++sx, p += 4) {
          const double a = p[3] / 255.0;
          sum[0] += p[0] / 255.0 * a;
          sum[1] += p[1] / 255.0 * a;
          sum[2] += p[2] / 255.0 * a;
          sum[3] += a;
        }
      }
      const double n = double(sy1 - sy0) * (sx1 - sx0);
      float* d = out.at(x, y);
      for (int c = 0; c < 4; ++c) d[c] = float(sum[c] / n);
    }
  }
  return out;
}

// One box pass of half-width r along rows (step 4) or columns, edges clamped.
void boxLine(const float* in, float* out, int count, size_t stride, int r) {
  const double norm = 1.0 / (2 * r + 1);
  double sum[4] = {0, 0, 0, 0};
  auto sample = [&](int i) { return in + static_cast<size_t>(std::clamp(i, 0, count - 1)) * stride; };
  // Primes the running sum with the window around pixel 0. With r = 2, pixel 0 is counted three
  // times, for i = -2, -1 and 0.
  for (int i = -r; i <= r; ++i)
    for (int c = 0; c < 4; ++c) sum[c] += sample(i)[c];
  for (int i = 0; i < count; ++i) {
    float* d = out + static_cast<size_t>(i) * stride;
    for (int c = 0; c < 4; ++c) d[c] = float(sum[c] * norm);
    // Slides the window on by one pixel, so the cost per pixel doesn't grow with r. The dropped
    // sample is read after its place in out may have been written, so in and out must not overlap.
    const float* add = sample(i + r + 1);
    const float* drop = sample(i - r);
    for (int c = 0; c < 4; ++c) sum[c] += add[c] - drop[c];
  }
}

// Rows go into tmp and columns come back into the plane, which gives boxLine the separate buffers
// it needs.
void boxBlur(Plane& plane, int r) {
  if (r <= 0) return;
  std::vector<float> tmp(plane.px.size());
  const size_t rowStride = static_cast<size_t>(plane.width) * 4;
  for (int y = 0; y < plane.height; ++y)
    boxLine(plane.px.data() + y * rowStride, tmp.data() + y * rowStride, plane.width, 4, r);
  for (int x = 0; x < plane.width; ++x)
    boxLine(tmp.data() + static_cast<size_t>(x) * 4, plane.px.data() + static_cast<size_t>(x) * 4, plane.height,
            rowStride, r);
}

uint8_t byte(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

}  // namespace

void saturate(Image& image, double saturation) {
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    uint8_t* p = image.rgba.data() + i;
    const double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    p[0] = byte(y + saturation * (r - y));
    p[1] = byte(y + saturation * (g - y));
    p[2] = byte(y + saturation * (b - y));
  }
}

Image blurredArtwork(const Image& artwork, int width, int height, double radius, double saturation, int scale) {
  if (artwork.empty() || width <= 0 || height <= 0) return {};
  scale = std::max(scale, 1);
  const int w = std::max(1, width / scale);
  const int h = std::max(1, height / scale);
  Plane plane = fillCrop(artwork, w, h);

  // Three boxes of width b approximate a Gaussian of deviation sigma: 3 (b² − 1) / 12 = sigma².
  const double sigma = radius / 2 / scale;
  // Solves the formula above for b = 2r + 1. Radius 60 at scale 4 gives sigma 7.5, b about 15.03
  // and so r = 7.
  const int r = int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
  for (int pass = 0; pass < 3; ++pass) boxBlur(plane, r);

  Image out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float* s = plane.at(x, y);
      uint8_t* d = out.pixel(x, y);
      const double a = s[3];
      // Divides the alpha back out; a fully transparent pixel becomes black instead of dividing by
      // zero.
      for (int c = 0; c < 3; ++c) d[c] = a > 0 ? byte(s[c] / a) : 0;
      d[3] = byte(a);
    }
  }
  // Must follow the division by alpha, because saturate works on plain colour and ignores alpha.
  saturate(out, saturation);
  return out;
}

}  // namespace ArtworkBlur
