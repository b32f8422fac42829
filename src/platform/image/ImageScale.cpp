/*
 * Resizes by area averaging in two passes: the source rows under a destination row are blended
 * into one line of floats, then spans of that line are blended into pixels. The weights for both
 * axes are worked out once beforehand. Straight colours are multiplied by alpha on the way into
 * the line and divided by it on the way out. The two conversions between alpha forms work on a
 * copy with rounded integer arithmetic.
 */
#include "platform/image/ImageScale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The source span each destination index averages: first source index and one weight per
// source index from there on; the weights of one destination index sum to 1.
struct Taps {
  // The first three vectors have one entry per destination index; weights holds all the spans end
  // to end.
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int> offset;  // into weights
  std::vector<float> weights;
};

// Both lengths must be at least 1. From 5 to 2 the scale is 2.5: index 0 covers 0 to 2.5 and gets
// weights 0.4, 0.4, 0.2 on sources 0 to 2; index 1 gets 0.2, 0.4, 0.4 on sources 2 to 4.
Taps areaTaps(int sourceLength, int destinationLength) {
  Taps taps;
  const double scale = static_cast<double>(sourceLength) / destinationLength;
  for (int i = 0; i < destinationLength; ++i) {
    const double a = i * scale, b = std::min((i + 1) * scale, static_cast<double>(sourceLength));
    const int first = std::min(static_cast<int>(std::floor(a)), sourceLength - 1);
    // ceil(b) is one past the end, hence the − 1. The max keeps at least one source index in the
    // span.
    const int last = std::max(first, std::min(static_cast<int>(std::ceil(b)), sourceLength) - 1);
    taps.first.push_back(first);
    taps.count.push_back(last - first + 1);
    taps.offset.push_back(static_cast<int>(taps.weights.size()));
    double sum = 0;
    const size_t start = taps.weights.size();
    for (int s = first; s <= last; ++s) {
      const double w = std::max(0.0, std::min(b, s + 1.0) - std::max(a, static_cast<double>(s)));
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Dividing by the sum keeps a flat area at its own value, also when enlarging, where a span is
    // shorter than one source pixel.
    for (size_t k = start; k < taps.weights.size(); ++k)
      taps.weights[k] = sum > 0 ? static_cast<float>(taps.weights[k] / sum) : 1.0f / taps.count.back();
  }
  return taps;
}

// Adding 0.5 before the cast cuts off the fraction rounds to nearest: 99.6 becomes 100.
uint8_t toByte(float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

namespace ImageScale {

Image resized(const Image& source, int width, int height, AlphaForm form) {
  if (source.empty()) return Image();
  width = std::max(width, 1);
  height = std::max(height, 1);
  const Taps columns = areaTaps(source.width, width);
  const Taps rows = areaTaps(source.height, height);
  const bool weighByAlpha = form == AlphaForm::straight;
  const size_t sourceValues = static_cast<size_t>(source.width) * 4;
  std::vector<float> line(sourceValues);  // one destination row's vertical average, premultiplied
  Image out(width, height);
  for (int y = 0; y < height; ++y) {
    // The line is reused for each row and summed into, so it must start at zero.
    std::fill(line.begin(), line.end(), 0.0f);
    for (int k = 0; k < rows.count[y]; ++k) {
      const float w = rows.weights[static_cast<size_t>(rows.offset[y] + k)];
      const uint8_t* p = source.pixel(0, rows.first[y] + k);
      if (weighByAlpha) {
        for (size_t i = 0; i < sourceValues; i += 4) {
          const float wa = w * p[i + 3] * (1.0f / 255.0f);
          line[i] += wa * p[i];
          line[i + 1] += wa * p[i + 1];
          line[i + 2] += wa * p[i + 2];
          line[i + 3] += w * p[i + 3];
        }
      } else {
        for (size_t i = 0; i < sourceValues; ++i) line[i] += w * p[i];
      }
    }
    uint8_t* o = out.pixel(0, y);
    for (int x = 0; x < width; ++x, o += 4) {
      float r = 0, g = 0, b = 0, a = 0;
      const float* ws = columns.weights.data() + columns.offset[x];
      const float* s = line.data() + static_cast<size_t>(columns.first[x]) * 4;
      for (int k = 0; k < columns.count[x]; ++k, s += 4) {
        r += ws[k] * s[0];
        g += ws[k] * s[1];
        b += ws[k] * s[2];
        a += ws[k] * s[3];
      }
      // An opaque 200 averaged with a fully transparent pixel gives r 100 and a 127.5; unscale is
      // 2, so the colour is 200 again and only alpha halves. With a at 0 the colour becomes 0.
      if (weighByAlpha) {
        // Back from premultiplied: the colour is the alpha-weighted average.
        const float unscale = a > 0 ? 255.0f / a : 0.0f;
        r *= unscale;
        g *= unscale;
        b *= unscale;
      }
      o[0] = toByte(r);
      o[1] = toByte(g);
      o[2] = toByte(b);
      o[3] = toByte(a);
    }
  }
  return out;
}

Image premultiplied(const Image& straight) {
  Image out = straight;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    const unsigned a = out.rgba[i + 3];
    // The 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100.
    for (size_t c = 0; c < 3; ++c) out.rgba[i + c] = static_cast<uint8_t>((out.rgba[i + c] * a + 127) / 255);
  }
  return out;
}

Image straightened(const Image& premultiplied) {
  Image out = premultiplied;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    const unsigned a = out.rgba[i + 3];
    // 100 at alpha 128 gives 25564 / 128 = 199, so a round trip from 200 can lose a step. The cap
    // matters where a colour exceeds its alpha: 100 at alpha 50 would give 510.
    for (size_t c = 0; c < 3; ++c)
      out.rgba[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (out.rgba[i + c] * 255 + a / 2) / a));
  }
  return out;
}

}  // namespace ImageScale
