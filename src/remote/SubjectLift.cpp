#include "remote/SubjectLift.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "model/LifecycleNote.hpp"
#include "platform/MainLoop.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Text.hpp"
#include "platform/image/ImageEncode.hpp"
#include "platform/image/ImageScale.hpp"
#include "remote/FlatBackdropMasker.hpp"

namespace SubjectLift {
namespace {

// The shared state: the generation of the newest request, the masker and the note sink.
struct Shared {
  std::mutex genLock;
  uint64_t generation = 0;
  std::shared_ptr<ForegroundMasker> masker = std::make_shared<FlatBackdropMasker>();
  std::function<void(std::string_view)> note = [](std::string_view text) { LifecycleNote::write(text); };
};

Shared& shared() {
  static Shared state;
  return state;
}

// Made on first use and kept for the life of the process (never destroyed, so no exit-time
// ordering can leave a request without its queue).
SerialQueue& queue() {
  static SerialQueue* q = new SerialQueue("twk.subjectlift");
  return *q;
}

void writeNote(std::string_view text) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard<std::mutex> lock(shared().genLock);
    sink = shared().note;
  }
  if (sink) sink(text);
}

// The masked picture of all instances (each pixel times its mask value), cut to the bounding
// box of the non-zero mask; none when the mask is empty.
std::optional<Image> maskedCrop(const Image& premultiplied, const ForegroundMask& mask) {
  int x0 = mask.width, y0 = mask.height, x1 = -1, y1 = -1;
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x)
      if (mask.at(x, y)) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  if (x1 < 0) return std::nullopt;
  Image out(x1 - x0 + 1, y1 - y0 + 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const unsigned m = mask.at(x, y);
      const uint8_t* s = premultiplied.pixel(x, y);
      uint8_t* d = out.pixel(x - x0, y - y0);
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>((s[c] * m + 127) / 255);
    }
  return out;
}

}  // namespace

void setMasker(std::shared_ptr<ForegroundMasker> masker) {
  std::lock_guard<std::mutex> lock(shared().genLock);
  shared().masker = std::move(masker);
}

void setNoteSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(shared().genLock);
  shared().note = sink ? std::move(sink) : [](std::string_view text) { LifecycleNote::write(text); };
}

void waitUntilIdleForTesting() { queue().sync([] {}); }

void extract(std::shared_ptr<const Image> image, Completion completion) {
  uint64_t g;
  {
    std::lock_guard<std::mutex> lock(shared().genLock);
    g = ++shared().generation;
  }
  queue().async([g, image = std::move(image), completion = std::move(completion)] {
    std::shared_ptr<ForegroundMasker> masker;
    bool current;
    {
      std::lock_guard<std::mutex> lock(shared().genLock);
      current = shared().generation == g;
      masker = shared().masker;
    }
    std::optional<PNG> png;
    if (current && image && masker) png = compute(*image, *masker);
    MainLoop::main().post([completion, png = std::move(png)]() mutable {
      if (completion) completion(std::move(png));
    });
  });
}

std::optional<PNG> compute(const Image& image, ForegroundMasker& masker) {
  if (image.empty()) return std::nullopt;
  Image bitmap = ImageScale::premultiplied(image);
  if (std::optional<Image> smaller = downscale(bitmap, kAnalysisMaxSide)) bitmap = std::move(*smaller);

  const std::optional<ForegroundMask> mask = masker.instances(bitmap);
  if (!mask || mask->width != bitmap.width || mask->height != bitmap.height ||
      mask->bytes.size() != static_cast<size_t>(mask->width) * static_cast<size_t>(mask->height))
    return std::nullopt;

  const double coverage = maskCoverage(*mask);
  const bool kept = coverage > kMinCoverage && coverage < kMaxCoverage;
  writeNote(Text::format("subjectlift: coverage %.2f \u2192 %s", coverage, kept ? "kept" : "rejected"));
  if (!kept) return std::nullopt;

  const Edges edges = maskEdges(*mask);
  std::optional<Image> cut = maskedCrop(bitmap, *mask);
  if (!cut) return std::nullopt;
  if (std::optional<Image> smaller = downscale(*cut, kCutOutMaxSide)) cut = std::move(smaller);
  if (edges.any())
    if (std::optional<Image> soft = feather(*cut, edges.top, edges.left, edges.right)) cut = std::move(soft);
  // PNG stores straight alpha.
  return ImageEncode::png(ImageScale::straightened(*cut));
}

std::optional<Image> downscale(const Image& premultiplied, int maxDim) {
  const int longest = std::max(premultiplied.width, premultiplied.height);
  if (premultiplied.empty() || maxDim >= longest) return std::nullopt;
  // maxDim ÷ longest × side, truncated toward zero, in integers so no rounding error can
  // carry a side across a whole number.
  const auto side = [&](int v) {
    return std::max(1, static_cast<int>(static_cast<int64_t>(std::max(maxDim, 0)) * v / longest));
  };
  return ImageScale::resized(premultiplied, side(premultiplied.width), side(premultiplied.height),
                             AlphaForm::premultiplied);
}

double maskCoverage(const ForegroundMask& mask) {
  if (mask.bytes.size() < static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) return 0;
  long samples = 0, set = 0;
  for (int y = 0; y < mask.height; y += 4)
    for (int x = 0; x < mask.width; x += 4) {
      ++samples;
      set += mask.at(x, y) != 0;
    }
  return samples > 0 ? static_cast<double>(set) / static_cast<double>(samples) : 0;
}

Edges maskEdges(const ForegroundMask& mask) {
  if (mask.bytes.size() < static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) return {};
  int minRow = -1, minCol = mask.width, maxCol = -1;
  for (int y = 0; y < mask.height; y += 2)
    for (int x = 0; x < mask.width; x += 2)
      if (mask.at(x, y)) {
        if (minRow < 0) minRow = y;
        minCol = std::min(minCol, x);
        maxCol = std::max(maxCol, x);
      }
  if (minRow < 0) return {};
  return {minRow < 3, minCol < 3, maxCol >= mask.width - 3};
}

std::optional<Image> feather(const Image& premultiplied, bool top, bool left, bool right) {
  const int w = premultiplied.width, h = premultiplied.height;
  if (w <= 8 || h <= 8) return std::nullopt;
  const int band = std::clamp(static_cast<int>(std::min(w, h) * 0.055), 24, 64);
  // A band wider than the cut-out stops at its border.
  const int rowBand = std::min(band, h), columnBand = std::min(band, w);
  Image out = premultiplied;
  const auto scale = [](uint8_t* p, int i, int of) {
    for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(p[c] * i / of);
  };
  if (top)
    for (int i = 0; i < rowBand; ++i)
      for (int x = 0; x < w; ++x) scale(out.pixel(x, i), i, rowBand);
  if (left)
    for (int i = 0; i < columnBand; ++i)
      for (int y = 0; y < h; ++y) scale(out.pixel(i, y), i, columnBand);
  if (right)
    for (int i = 0; i < columnBand; ++i)
      for (int y = 0; y < h; ++y) scale(out.pixel(w - 1 - i, y), i, columnBand);
  return out;
}

}  // namespace SubjectLift
