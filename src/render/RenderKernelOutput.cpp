#include "render/RenderKernelOutput.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/dsp/Float4.hpp"
#include "render/PeakLimiter.hpp"

namespace {

// Where one global output channel lives: its buffer's samples, channel stride and frames.
struct ChannelSlot {
  float* data = nullptr;
  uint32_t stride = 0;
  uint32_t frames = 0;
};

// The slot of global channel g, or an empty slot when no buffer holds it.
ChannelSlot locate(const AudioBufferListView& out, int g) {
  if (g < 0) return {};
  uint32_t first = 0;
  for (uint32_t b = 0; b < out.count; ++b) {
    const AudioBuffer& buf = out[b];
    const uint32_t ch = buf.numberChannels;
    if (uint32_t(g) < first + ch) {
      if (!buf.data) return {};
      return ChannelSlot{buf.data + (uint32_t(g) - first), ch, buf.frames()};
    }
    first += ch;
  }
  return {};
}

// Whether slot b is the k-th channel after slot a in the same frames.
inline bool follows(const ChannelSlot& a, const ChannelSlot& b, int k) {
  return b.data == a.data + k && b.stride == a.stride && b.frames == a.frames;
}

// The meters' sums of squares run four lanes wide in two running totals (sample f feeds lane
// f mod 8), combined once per block, so no addition waits on the one before it.
inline float combineLanes(f4::Float4 a, f4::Float4 b) { return f4::sumLanes(a) + f4::sumLanes(b); }

}  // namespace

float addAndSquare(float* acc, const float* src, int n, bool first) {
  f4::Float4 lo = f4::zero(), hi = f4::zero();
  int f = 0;
  for (; f + 8 <= n; f += 8) {
    const f4::Float4 x0 = f4::load(src + f), x1 = f4::load(src + f + 4);
    f4::store(acc + f, (first ? f4::zero() : f4::load(acc + f)) + x0);
    f4::store(acc + f + 4, (first ? f4::zero() : f4::load(acc + f + 4)) + x1);
    lo += x0 * x0;
    hi += x1 * x1;
  }
  float rest = 0.f;
  for (; f < n; ++f) {
    acc[f] = (first ? 0.f : acc[f]) + src[f];
    rest += src[f] * src[f];
  }
  return combineLanes(lo, hi) + rest;
}

float sumOfSquares(const float* x, int n) {
  f4::Float4 lo = f4::zero(), hi = f4::zero();
  int f = 0;
  for (; f + 8 <= n; f += 8) {
    const f4::Float4 x0 = f4::load(x + f), x1 = f4::load(x + f + 4);
    lo += x0 * x0;
    hi += x1 * x1;
  }
  float rest = 0.f;
  for (; f < n; ++f) rest += x[f] * x[f];
  return combineLanes(lo, hi) + rest;
}

void writeOutputs(const AudioBufferListView& output, const DevicePlan& dev, float* const* bufs,
                  int count, int base, int n) {
  ChannelSlot slots[PeakLimiter::kMaxChannels];
  for (int c = 0; c < count; ++c) {
    slots[c] = locate(output, dev.outputOffset + dev.channels[size_t(c)].index);
  }
  for (int c = 0; c < count;) {
    const ChannelSlot& s = slots[c];
    if (!s.data) {
      ++c;
      continue;
    }
    int width = 1;
    while (width < 4 && c + width < count && follows(s, slots[c + width], width)) ++width;
    if (width == 3) width = 2;
    const int limit = std::min<int>(n, int(s.frames) - base);
    float* dst = s.data + size_t(base) * s.stride;
    const size_t stride = s.stride;
    const float* const* src = bufs + c;
    int f = 0;
    if (width == 4) {
      for (; f + 4 <= limit; f += 4) {
        f4::Float4 v[4] = {f4::load(src[0] + f), f4::load(src[1] + f), f4::load(src[2] + f),
                           f4::load(src[3] + f)};
        f4::transpose(v);
        for (int j = 0; j < 4; ++j) f4::store(dst + size_t(f + j) * stride, v[j]);
      }
    } else if (width == 2) {
      for (; f + 4 <= limit; f += 4) {
        const f4::Float4 a = f4::load(src[0] + f), b = f4::load(src[1] + f);
        const f4::Float4 lo = f4::interleaveLow(a, b), hi = f4::interleaveHigh(a, b);
        float* frame = dst + size_t(f) * stride;
        f4::storeLow2(frame, lo);
        f4::storeHigh2(frame + stride, lo);
        f4::storeLow2(frame + 2 * stride, hi);
        f4::storeHigh2(frame + 3 * stride, hi);
      }
    }
    for (; f < limit; ++f) {
      for (int j = 0; j < width; ++j) dst[size_t(f) * stride + size_t(j)] = src[j][f];
    }
    c += width;
  }
}
