// The accent hue of cover art: the dominant vivid hue of a small premultiplied bitmap of it.
#include <algorithm>
#include <array>
#include <cmath>

#include "store/rules/AppStoreRules.hpp"

namespace {

constexpr int kBins = 18;
constexpr double kBinDegrees = 20;
constexpr double kMinValue = 0.3;
constexpr double kMinSaturation = 0.3;
constexpr int kAccentSide = 32;

// One source pixel, premultiplied, as four doubles 0…255.
std::array<double, 4> premultipliedAt(const Image& image, int x, int y) {
  const uint8_t* p = image.pixel(x, y);
  const double a = p[3] / 255.0;
  return {p[0] * a, p[1] * a, p[2] * a, double(p[3])};
}

}  // namespace

std::optional<double> AppStoreRules::vibrantHue(const std::vector<std::uint8_t>& rgba) {
  std::array<double, kBins> weight{};
  std::array<double, kBins> angleSum{};
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
    const double r = rgba[i] / 255.0, g = rgba[i + 1] / 255.0, b = rgba[i + 2] / 255.0;
    const double v = std::max({r, g, b});
    if (!(v >= kMinValue)) continue;
    const double c = v - std::min({r, g, b});
    const double s = c / v;
    if (!(s >= kMinSaturation)) continue;
    double h = 0;
    if (v == r) {
      h = std::fmod((g - b) / c, 6.0);
    } else if (v == g) {
      h = (b - r) / c + 2;
    } else {
      h = (r - g) / c + 4;
    }
    const double angle = std::fmod(h * 60 + 360, 360.0);
    const int bin = std::min(kBins - 1, static_cast<int>(angle / kBinDegrees));
    weight[bin] += v * s;
    angleSum[bin] += v * s * angle;
  }
  int best = -1;
  for (int k = 0; k < kBins; ++k) {
    if (weight[k] > 0 && (best < 0 || weight[k] > weight[best])) best = k;  // ties keep the lower bin
  }
  if (best < 0) return std::nullopt;
  return angleSum[best] / weight[best];
}

std::optional<double> AppStoreRules::artAccentHue(const Image& image) {
  if (image.empty() || image.rgba.size() < image.stride() * static_cast<std::size_t>(image.height)) return std::nullopt;
  // Bilinear sampling at each destination pixel's centre, in premultiplied form, over a zeroed
  // bitmap: what drawing the picture scaled into a transparent 32 × 32 context leaves.
  std::vector<std::uint8_t> bitmap(std::size_t(kAccentSide) * kAccentSide * 4, 0);
  const double scaleX = double(image.width) / kAccentSide;
  const double scaleY = double(image.height) / kAccentSide;
  auto axis = [](double centre, int size, int& i0, int& i1, double& f) {
    const double s = std::clamp(centre, 0.0, double(size - 1));
    i0 = static_cast<int>(std::floor(s));
    i1 = std::min(i0 + 1, size - 1);
    f = s - i0;
  };
  for (int dy = 0; dy < kAccentSide; ++dy) {
    int y0 = 0, y1 = 0;
    double fy = 0;
    axis((dy + 0.5) * scaleY - 0.5, image.height, y0, y1, fy);
    for (int dx = 0; dx < kAccentSide; ++dx) {
      int x0 = 0, x1 = 0;
      double fx = 0;
      axis((dx + 0.5) * scaleX - 0.5, image.width, x0, x1, fx);
      const auto p00 = premultipliedAt(image, x0, y0), p10 = premultipliedAt(image, x1, y0);
      const auto p01 = premultipliedAt(image, x0, y1), p11 = premultipliedAt(image, x1, y1);
      std::uint8_t* out = bitmap.data() + (std::size_t(dy) * kAccentSide + dx) * 4;
      for (int c = 0; c < 4; ++c) {
        const double top = p00[c] + (p10[c] - p00[c]) * fx;
        const double bottom = p01[c] + (p11[c] - p01[c]) * fx;
        out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(top + (bottom - top) * fy), 0L, 255L));
      }
    }
  }
  return vibrantHue(bitmap);
}
