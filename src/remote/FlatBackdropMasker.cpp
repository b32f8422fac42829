#include "remote/FlatBackdropMasker.hpp"

#include <algorithm>
#include <array>

namespace {

struct Rgb {
  int r, g, b;
};

Rgb rgbAt(const Image& image, int x, int y) {
  const uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2]};
}

bool near(const Rgb& a, const Rgb& b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db <= FlatBackdropMasker::kColourDistance * FlatBackdropMasker::kColourDistance;
}

// The per-channel median of the given pixels' colours, from a histogram.
Rgb medianColour(const Image& image, const std::vector<int>& pixels) {
  std::array<std::array<int, 256>, 3> histogram{};
  for (int i : pixels) {
    const uint8_t* p = image.rgba.data() + static_cast<size_t>(i) * 4;
    for (int c = 0; c < 3; ++c) ++histogram[static_cast<size_t>(c)][p[c]];
  }
  int median[3] = {};
  const int half = static_cast<int>(pixels.size() + 1) / 2;
  for (int c = 0; c < 3; ++c) {
    int seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[static_cast<size_t>(c)][static_cast<size_t>(v)];
      if (seen >= half) {
        median[c] = v;
        break;
      }
    }
  }
  return {median[0], median[1], median[2]};
}

// Labels the 4-connected regions of pixels where member[i] is set; returns each region's size
// (label k ↦ sizes[k - 1]); label 0 marks non-members.
std::vector<int> labelRegions(int width, int height, const std::vector<uint8_t>& member, std::vector<int>& label) {
  std::vector<int> sizes;
  std::vector<int> stack;
  label.assign(member.size(), 0);
  for (int start = 0; start < width * height; ++start) {
    if (!member[static_cast<size_t>(start)] || label[static_cast<size_t>(start)]) continue;
    const int id = static_cast<int>(sizes.size()) + 1;
    int size = 0;
    stack.push_back(start);
    label[static_cast<size_t>(start)] = id;
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      ++size;
      const int x = i % width, y = i / width;
      const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& n : neighbours) {
        if (n[0] < 0 || n[1] < 0 || n[0] >= width || n[1] >= height) continue;
        const int j = n[1] * width + n[0];
        if (member[static_cast<size_t>(j)] && !label[static_cast<size_t>(j)]) {
          label[static_cast<size_t>(j)] = id;
          stack.push_back(j);
        }
      }
    }
    sizes.push_back(size);
  }
  return sizes;
}

}  // namespace

std::optional<ForegroundMask> FlatBackdropMasker::instances(const Image& image) {
  if (image.empty()) return std::nullopt;
  const int w = image.width, h = image.height;
  const int ringX = std::max(kRingMinPixels, w * kRingPercent / 100);
  const int ringY = std::max(kRingMinPixels, h * kRingPercent / 100);
  if (2 * ringX >= w || 2 * ringY >= h) return std::nullopt;  // too small to have a subject inside

  // 1. The ring and its colour.
  std::vector<int> ring;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < ringX || x >= w - ringX || y < ringY || y >= h - ringY) ring.push_back(y * w + x);
  const Rgb backdrop = medianColour(image, ring);
  std::vector<uint8_t> backdropColoured(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) backdropColoured[static_cast<size_t>(y * w + x)] = near(rgbAt(image, x, y), backdrop);
  size_t agreeing = 0;
  for (int i : ring) agreeing += backdropColoured[static_cast<size_t>(i)];
  if (agreeing * 100 < ring.size() * static_cast<size_t>(kRingAgreementPercent)) return std::nullopt;

  // 2. Backdrop-coloured regions: those touching the border are background, and so are
  //    enclosed ones large enough to be the backdrop seen through a hole in the subject.
  std::vector<int> region;
  const std::vector<int> regionSizes = labelRegions(w, h, backdropColoured, region);
  std::vector<uint8_t> regionIsBackground(regionSizes.size() + 1, 0);
  for (int x = 0; x < w; ++x) {
    regionIsBackground[static_cast<size_t>(region[static_cast<size_t>(x)])] = 1;
    regionIsBackground[static_cast<size_t>(region[static_cast<size_t>((h - 1) * w + x)])] = 1;
  }
  for (int y = 0; y < h; ++y) {
    regionIsBackground[static_cast<size_t>(region[static_cast<size_t>(y * w)])] = 1;
    regionIsBackground[static_cast<size_t>(region[static_cast<size_t>(y * w + w - 1)])] = 1;
  }
  const long subjectColoured = static_cast<long>(std::count(backdropColoured.begin(), backdropColoured.end(), 0));
  for (size_t k = 1; k <= regionSizes.size(); ++k)
    if (static_cast<long>(regionSizes[k - 1]) * 100 >= subjectColoured * kHolePercent) regionIsBackground[k] = 1;
  regionIsBackground[0] = 0;  // label 0: not backdrop-coloured

  // 3. The subject: everything else, in parts of real size.
  std::vector<uint8_t> subject(backdropColoured.size());
  for (size_t i = 0; i < subject.size(); ++i) subject[i] = !regionIsBackground[static_cast<size_t>(region[i])];
  std::vector<int> part;
  const std::vector<int> partSizes = labelRegions(w, h, subject, part);
  if (partSizes.empty()) return std::nullopt;
  const long largest = *std::max_element(partSizes.begin(), partSizes.end());
  ForegroundMask mask{w, h, std::vector<uint8_t>(subject.size(), 0)};
  for (size_t i = 0; i < subject.size(); ++i)
    if (part[i] && static_cast<long>(partSizes[static_cast<size_t>(part[i] - 1)]) * 100 >= largest * kPartPercent)
      mask.bytes[i] = 255;
  return mask;
}
