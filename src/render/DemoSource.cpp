/*
 * Renders the demo programme once into one interleaved buffer and then serves it block by block,
 * so playing it costs the IO thread only a copy and a zero fill. pull() alone moves the play
 * position and sets the finished flag.
 */
#include "render/DemoSource.hpp"

#include <algorithm>
#include <cstring>

#include "render/DemoProgramme.hpp"

namespace {
std::vector<float> programmeInterleaved() {
  const auto lanes = DemoProgramme::render();
  std::vector<float> out(size_t(DemoSource::kFrames) * DemoSource::kLanes);
  for (size_t f = 0; f < size_t(DemoSource::kFrames); ++f) {
    for (size_t l = 0; l < size_t(DemoSource::kLanes); ++l) out[f * DemoSource::kLanes + l] = lanes[l][f];
  }
  return out;
}
}  // namespace

DemoSource::DemoSource() : DemoSource(programmeInterleaved()) {}

DemoSource::DemoSource(std::vector<float> interleaved)
    : samples_(std::move(interleaved)),
      length_(std::min<int64_t>(kFrames, int64_t(samples_.size() / kLanes))) {}

int DemoSource::pull(float* dst, int frames) {
  if (finished() || frames <= 0) return 0;
  const int64_t pos = position_.load(std::memory_order_relaxed);
  // Counted against kFrames, not length_: a shorter source still plays to kFrames, with silence
  // after its own samples.
  const int64_t left = kFrames - pos;
  const int n = int(std::min<int64_t>(frames, left));
  const int64_t have = std::clamp<int64_t>(length_ - pos, 0, n);
  if (have > 0) {
    std::memcpy(dst, samples_.data() + size_t(pos) * kLanes, size_t(have) * kLanes * sizeof(float));
  }
  // Zeroes up to the requested frames rather than n, so dst must hold frames * kLanes samples.
  // With 256 frames left, a pull of 512 returns 256 and silences the rest.
  std::fill(dst + size_t(have) * kLanes, dst + size_t(frames) * kLanes, 0.f);
  position_.store(pos + n, std::memory_order_relaxed);
  if (pos + n >= kFrames) finished_.store(true, std::memory_order_release);
  return n;
}
