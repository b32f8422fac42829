#include "render/TapCapture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.f; }

// One tap channel of the input list: its samples, channel stride and frames (channels are
// counted across the input buffers, so one interleaved buffer and one mono buffer per
// channel read alike).
struct TapChannel {
  const float* data = nullptr;
  uint32_t stride = 0;
  uint32_t frames = 0;
};

TapChannel tapChannel(const AudioBufferListView& input, int k) {
  if (k < 0 || !input.buffers) return {};
  uint32_t first = 0;
  for (uint32_t b = 0; b < input.count; ++b) {
    const AudioBuffer& buf = input[b];
    if (uint32_t(k) < first + buf.numberChannels) {
      if (!buf.data) return {};
      return TapChannel{buf.data + (uint32_t(k) - first), buf.numberChannels, buf.frames()};
    }
    first += buf.numberChannels;
  }
  return {};
}

// Copies frames [base, base + n) of tap channel k into dst; silence where the channel is
// absent or short; non-finite samples become silence.
void copyTap(const AudioBufferListView& input, int k, int base, int n, float* dst) {
  const TapChannel ch = tapChannel(input, k);
  int f = 0;
  if (ch.data) {
    const int avail = std::clamp(int(ch.frames) - base, 0, n);
    for (; f < avail; ++f) dst[f] = finiteOrZero(ch.data[size_t(base + f) * ch.stride]);
  }
  for (; f < n; ++f) dst[f] = 0.f;
}

// Copies lane k of the demo's six interleaved lanes.
void copyDemo(const RenderFrontEnd& front, int k, int base, int n, float* dst) {
  const float* lanes = front.demoScratch.data();
  for (int f = 0; f < n; ++f) {
    dst[f] = k >= 0 && k < 6 ? finiteOrZero(lanes[size_t(base + f) * 6 + size_t(k)]) : 0.f;
  }
}

inline float peakOf(const float* x, int n) {
  float p = 0.f;
  for (int f = 0; f < n; ++f) p = std::max(p, std::fabs(x[f]));
  return p;
}

constexpr float kFold = 0.70710678f;

}  // namespace

void captureTap(const RenderPlan& plan, const AudioBufferListView& input, RenderFrontEnd& front,
                bool demo, int base, int n) {
  const int tapChannels = demo ? 6 : int(input.totalChannels());
  auto copy = [&](int k, float* dst) {
    if (demo) copyDemo(front, k, base, n, dst);
    else copyTap(input, k, base, n, dst);
  };
  float* l = front.scratchL.data();
  float* r = front.scratchR.data();
  copy(0, l);
  if (tapChannels == 1) std::copy(l, l + n, r);
  else copy(1, r);

  front.discCaptured = tapChannels > 2;
  if (!front.discCaptured) return;

  const TapIndices idx = (demo ? plan.demoIdx : plan.tapIdx).limitedTo(tapChannels);
  // Working space: the device scratch is free until the devices render.
  float* tmp = front.deviceScratch.data();
  auto lane = [&](int i) { return tmp + size_t(i) * RenderFrontEnd::kMaxBlock; };
  float* rearL = lane(0);
  float* rearR = lane(1);
  float* wideL = lane(2);
  float* wideR = lane(3);
  float* tops[6] = {lane(4), lane(5), lane(6), lane(7), lane(8), lane(9)};
  copy(idx.center, front.scratchC.data());
  copy(idx.lfe, front.scratchLFE.data());
  copy(idx.leftSurround, front.scratchLs.data());
  copy(idx.rightSurround, front.scratchRs.data());
  copy(idx.rearLeft, rearL);
  copy(idx.rearRight, rearR);
  copy(idx.wideLeft, wideL);
  copy(idx.wideRight, wideR);
  const int topIdx[6] = {idx.topL0, idx.topL1, idx.topL2, idx.topR0, idx.topR1, idx.topR2};
  for (int t = 0; t < 6; ++t) copy(topIdx[t], tops[t]);

  // Peaks of the raw channels, per detector group.
  const float bed = std::max({peakOf(front.scratchC.data(), n), peakOf(front.scratchLFE.data(), n),
                              peakOf(front.scratchLs.data(), n), peakOf(front.scratchRs.data(), n)});
  front.discDetPeak = bed;
  front.rearsRawPeak = std::max(peakOf(rearL, n), peakOf(rearR, n));
  front.widesRawPeak = std::max(peakOf(wideL, n), peakOf(wideR, n));
  float heights = 0.f;
  for (int row = 0; row < 3; ++row) {
    front.rowRawPeak[size_t(row)] = std::max(peakOf(tops[row], n), peakOf(tops[row + 3], n));
    heights = std::max(heights, front.rowRawPeak[size_t(row)]);
  }
  front.heightsRawPeak = heights;
  front.discRawPeak = std::max({bed, front.rearsRawPeak, front.widesRawPeak, heights,
                                peakOf(l, n), peakOf(r, n)});

  // Folds at capture: rears onto the surrounds (-3 dB); wides onto front and surround (-3 dB
  // each) when the side has a surround speaker, else onto the front at unity; top rows of a
  // side together (-3 dB each).
  const float wideFrontL = plan.surroundLeft ? kFold : 1.f;
  const float wideFrontR = plan.surroundRight ? kFold : 1.f;
  const float wideSurL = plan.surroundLeft ? kFold : 0.f;
  const float wideSurR = plan.surroundRight ? kFold : 0.f;
  float* ls = front.scratchLs.data();
  float* rs = front.scratchRs.data();
  float* tl = front.scratchTL.data();
  float* tr = front.scratchTR.data();
  for (int f = 0; f < n; ++f) {
    front.bedL[size_t(f)] = l[f] + wideFrontL * wideL[f];
    front.bedR[size_t(f)] = r[f] + wideFrontR * wideR[f];
    ls[f] += kFold * rearL[f] + wideSurL * wideL[f];
    rs[f] += kFold * rearR[f] + wideSurR * wideR[f];
    tl[f] = kFold * (tops[0][f] + tops[1][f] + tops[2][f]);
    tr[f] = kFold * (tops[3][f] + tops[4][f] + tops[5][f]);
    // A side without a top speaker hears its tops from its surround bed.
    if (!plan.heightsLeft) ls[f] += tl[f];
    if (!plan.heightsRight) rs[f] += tr[f];
  }
}
