#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "render/PeakLimiter.hpp"

namespace {

// The limiter's law with the minimum taken by scanning the whole window: the sliding
// minimum must give the same samples bit for bit.
struct ScanLimiter {
  static constexpr int W = PeakLimiter::kLookAhead;
  float coef = float(1.0 - std::exp(-1.0 / (0.08 * 48000)));
  std::vector<float> minRing = std::vector<float>(W + 1, 1.f),
                     box = std::vector<float>(W, 1.f);
  int dPos = 0, mPos = 0, bPos = 0;
  double boxSum = W;
  float follow = 1;

  float step(float x) { return step(&x, 1, std::fabs(x)); }

  // One frame of `channels` samples in place, limited by their common peak.
  float step(float* x, int channels, float peak) {
    const float need = peak > PeakLimiter::kCeiling ? PeakLimiter::kCeiling / peak : 1.f;
    follow = std::min(need, follow + (1.f - follow) * coef);
    minRing[size_t(mPos)] = follow;
    mPos = mPos == W ? 0 : mPos + 1;
    float m = 1;
    for (float v : minRing) m = std::min(m, v);
    boxSum += double(m) - double(box[size_t(bPos)]);
    box[size_t(bPos)] = m;
    bPos = bPos + 1 == W ? 0 : bPos + 1;
    const float g = std::min(1.f, float(boxSum / W));
    if (delays.size() < size_t(channels)) delays.resize(size_t(channels), std::vector<float>(W, 0.f));
    for (int c = 0; c < channels; ++c) {
      const float out = delays[size_t(c)][size_t(dPos)] * g;
      delays[size_t(c)][size_t(dPos)] = x[c];
      x[c] = out;
    }
    dPos = dPos + 1 == W ? 0 : dPos + 1;
    return x[0];
  }
  std::vector<std::vector<float>> delays;
};

// Every sample of y (x through the limiter) equals what the frame-by-frame reference makes of x.
void expectFrameByFrameLaw(const std::vector<std::vector<float>>& x, const std::vector<std::vector<float>>& y) {
  const int channels = int(x.size());
  ScanLimiter ref;
  std::vector<float> frame(x.size());
  for (size_t i = 0; i < x[0].size(); ++i) {
    float peak = 0;
    for (int c = 0; c < channels; ++c) {
      frame[size_t(c)] = x[size_t(c)][i];
      peak = std::max(peak, std::fabs(frame[size_t(c)]));
    }
    ref.step(frame.data(), channels, peak);
    for (int c = 0; c < channels; ++c) ASSERT_EQ(y[size_t(c)][i], frame[size_t(c)]) << c << " " << i;
  }
}

}  // namespace

TEST(PeakLimiter, SlidingMinimumMatchesAScanOfTheWindow) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> quiet(-0.5f, 0.5f);
  std::uniform_real_distribution<float> loud(-4.f, 4.f);
  std::vector<float> x(20000);
  for (size_t i = 0; i < x.size(); ++i) {
    // Bursts of peaks of varying height between quiet stretches, and long runs of one level.
    const size_t phase = (i / 700) % 4;
    x[i] = phase == 1 ? loud(rng) : phase == 3 ? 2.f : quiet(rng);
  }
  PeakLimiter lim(48000);
  ScanLimiter ref;
  std::vector<float> y = x;
  for (size_t at = 0; at < y.size(); at += 512) {
    float* bufs[1] = {y.data() + at};
    lim.process(bufs, 1, int(std::min<size_t>(512, y.size() - at)));
  }
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], ref.step(x[i])) << i;
}

// Below the ceiling the limiter is a pure delay of the look-ahead, bit for bit.
TEST(PeakLimiter, BelowTheCeilingItOnlyDelays) {
  PeakLimiter lim(48000);
  std::vector<float> a(3000), b(3000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = 0.8f * std::sin(0.01f * float(i));
  float* bufs[2] = {b.data(), b.data()};
  lim.process(bufs, 1, int(b.size()));
  for (size_t i = 0; i < b.size(); ++i) {
    const float want = i < size_t(PeakLimiter::kLookAhead) ? 0.f : a[i - PeakLimiter::kLookAhead];
    ASSERT_EQ(b[i], want) << i;
  }
  EXPECT_EQ(lim.lastMinGain(), 1.f);
}

// Several channels share one gain set by their common peak, and the output does not depend on
// how the frames are split into calls (single frames, odd lengths, calls longer than the
// look-ahead): every sample matches the scanning reference.
TEST(PeakLimiter, ChannelsShareOneGainWhateverTheCallLengths) {
  constexpr int kCh = 3;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> quiet(-0.5f, 0.5f);
  std::uniform_real_distribution<float> loud(-3.f, 3.f);
  const size_t frames = 12000;
  std::vector<std::vector<float>> x(kCh, std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < kCh; ++c) {
      // Each channel has its own loud stretches, so the peak moves between channels.
      const bool burst = (i / 900 + size_t(c)) % 3 == 0;
      x[size_t(c)][i] = burst ? loud(rng) : quiet(rng);
    }
  }
  PeakLimiter lim(48000);
  std::vector<std::vector<float>> y = x;
  const int lengths[] = {1, 37, 256, 1000, 300, 513};
  for (size_t at = 0, k = 0; at < frames; ++k) {
    const int n = int(std::min<size_t>(size_t(lengths[k % 6]), frames - at));
    float* bufs[kCh] = {y[0].data() + at, y[1].data() + at, y[2].data() + at};
    lim.process(bufs, kCh, n);
    at += size_t(n);
  }
  expectFrameByFrameLaw(x, y);
}

// Long quiet stretches between bursts: the gain comes to rest (at 1 before the first burst, at
// the value the release settles on after each), where whole chunks are passed at one gain.
// Every sample still matches the frame-by-frame reference, through the bursts, the recoveries
// and quiet peaks just under the ceiling.
TEST(PeakLimiter, ChunksAtRestMatchTheFrameByFrameLaw) {
  constexpr int kCh = 2;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> quiet(-0.3f, 0.3f);
  std::uniform_real_distribution<float> loud(-2.5f, 2.5f);
  const size_t frames = 160000;
  std::vector<std::vector<float>> x(kCh, std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i) {
    const size_t at = i % 53000;
    for (int c = 0; c < kCh; ++c) {
      float v = at >= 3000 && at < 4500 ? loud(rng) : quiet(rng);
      if (at == 20000 + size_t(c)) v = 0.89f;  // under the ceiling: no frame needs less
      x[size_t(c)][i] = v;
    }
  }
  PeakLimiter lim(48000);
  std::vector<std::vector<float>> y = x;
  const int lengths[] = {512, 512, 333, 512, 1, 256, 4096};
  for (size_t at = 0, k = 0; at < frames; ++k) {
    const int n = int(std::min<size_t>(size_t(lengths[k % 7]), frames - at));
    float* bufs[kCh] = {y[0].data() + at, y[1].data() + at};
    lim.process(bufs, kCh, n);
    at += size_t(n);
  }
  expectFrameByFrameLaw(x, y);
}
