#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/dsp/DelayLine.hpp"

namespace {

struct StepResult {
  float step;
  bool settled;
};

// A 0.5-amplitude 440 Hz sine through a fresh 48000-sample line; the delay changes from `from`
// to `to` at sample 4800. Returns the largest sample-to-sample step from sample 4802 on and
// whether the last output is the input delayed by exactly `to`.
StepResult maxStep(float from, float to, int n) {
  DelayLine line(48000);
  const double dphi = 2 * M_PI * 440 / 48000;
  double phi = 0;
  float prev = 0, step = 0, last = 0;
  for (int i = 0; i < n; ++i) {
    const float y = line.process(float(0.5 * std::sin(phi)), i < 4800 ? from : to);
    phi += dphi;
    if (i >= 4802) step = std::max(step, std::fabs(y - prev));
    prev = y;
    last = y;
  }
  const bool settled = std::fabs(last - 0.5 * std::sin(2 * M_PI * 440 * (n - 1 - to) / 48000)) < 0.01;
  return {step, settled};
}

}  // namespace

TEST(dspkitDelayLine, ImpulseComesOutExactlyAtTheDelay) {
  DelayLine line(1000);
  for (int i = 0; i < 100; ++i) {
    const float y = line.process(i == 0 ? 1.0f : 0.0f, 37);
    if (i == 37)
      EXPECT_EQ(y, 1.0f);
    else
      EXPECT_EQ(y, 0.0f) << i;
  }
}

TEST(dspkitDelayLine, ConstructorState) {
  DelayLine small(2), big(1000);
  EXPECT_EQ(small.size(), 4);
  EXPECT_EQ(big.size(), 1000);
  EXPECT_EQ(big.writeIdx, 0);
  EXPECT_LT(big.cur, 0.0f);
  EXPECT_EQ(big.xfFrom, 0.0f);
  EXPECT_EQ(big.xfLeft, 0);
  for (float s : big.buf) EXPECT_EQ(s, 0.0f);
}

TEST(dspkitDelayLine, DelayChangesAreGlitchFree) {
  const float bound = 0.074994825f;
  const StepResult slew = maxStep(100, 148, 80000);  // slewed; done after 48000 samples
  const StepResult jump = maxStep(0, 4800, 60000);   // cross-faded
  EXPECT_LT(slew.step, bound);
  EXPECT_TRUE(slew.settled);
  EXPECT_LT(jump.step, bound);
  EXPECT_TRUE(jump.settled);
}

TEST(dspkitDelayLine, CrossfadeBoundsTheStepWhereAJumpWouldNot) {
  // A jump to a delay of 44.5 periods turns the sine over: read at once it steps by almost the
  // full swing; cross-faded it stays within the bound.
  const float to = float(44.5 * 48000.0 / 440.0);
  for (bool instant : {false, true}) {
    DelayLine line(48000);
    float prev = 0, step = 0;
    for (int i = 0; i < 12000; ++i) {
      if (instant && i == 9627) line.cur = -1.0f;  // forget the delay: the next one is taken at once
      const float y = line.process(float(0.5 * std::sin(2 * M_PI * 440 * i / 48000)), i < 9627 ? 0.0f : to);
      if (i >= 4802) step = std::max(step, std::fabs(y - prev));
      prev = y;
    }
    if (instant)
      EXPECT_GT(step, 0.5f);
    else
      EXPECT_LT(step, 0.074994825f);
  }
}

TEST(dspkitDelayLine, SlewsAtMostOneThousandthPerSample) {
  DelayLine line(1000);
  line.process(0, 10);
  EXPECT_FLOAT_EQ(line.cur, 10.0f);
  for (int i = 0; i < 500; ++i) line.process(0, 50);  // 40 < 96: slew
  EXPECT_NEAR(line.cur, 10.5f, 1e-3);
  EXPECT_EQ(line.xfLeft, 0);
  line.process(0, 500);  // 450 > 96: cross-fade
  EXPECT_EQ(line.cur, 500.0f);
  EXPECT_NEAR(line.xfFrom, 10.5f, 1e-3);
  EXPECT_EQ(line.xfLeft, DelayLine::kCrossfadeLength - 1);
}

TEST(dspkitDelayLine, FractionalReadsInterpolateAndDelaysClamp) {
  DelayLine line(10);
  std::vector<float> out;
  for (int i = 0; i < 30; ++i) out.push_back(line.process(float(i), 2.25f));
  EXPECT_FLOAT_EQ(out[20], 17.75f);  // between x[18] and x[17]

  struct Case {
    float delay;
    float want;  // output after feeding 0, 1, 2, ... 29 with that delay from the start
  };
  for (Case c : {Case{100.0f, 29.0f - 8.0f}, Case{-3.0f, 29.0f}, Case{NAN, 29.0f}, Case{0.0f, 29.0f}}) {
    DelayLine l(10);
    float y = 0;
    for (int i = 0; i < 30; ++i) y = l.process(float(i), c.delay);
    EXPECT_FLOAT_EQ(y, c.want) << c.delay;
  }
}

TEST(dspkitDelayLine, ProcessAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  DelayLine line(4800);
  const uint64_t before = AllocationProbe::threadCount();
  float sink = 0;
  for (int i = 0; i < 10000; ++i) sink += line.process(float(i % 7), i < 5000 ? 3.0f : 2000.0f);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

// The block form gives the samples of process() bit for bit, in place, through a first delay,
// a slew, a cross-fade, a settled stretch with a fractional delay, a clamp and a wrap of the
// store, for blocks of several lengths; it allocates nothing.
TEST(dspkitDelayLine, BlockFormMatchesProcessBitForBit) {
  // The samples are checked in every build; the allocation count where allocations are counted.
  const bool counted = AllocationProbe::installed();
  DelayLine one(3000), block(3000);
  const int lengths[] = {1, 37, 256, 512, 1000};
  // (delay, blocks at it): settle, slew by a small step, jump, fractional, beyond the store.
  const struct { float delay; int blocks; } plan[] = {
      {10.f, 6}, {10.4f, 4}, {500.f, 12}, {123.25f, 8}, {1e9f, 4}, {0.f, 3}};
  std::vector<float> buf(1000);
  uint32_t seed = 99;
  int k = 0;
  for (const auto& step : plan) {
    for (int b = 0; b < step.blocks; ++b, ++k) {
      const int n = lengths[k % 5];
      std::vector<float> want(size_t(n), 0.f);
      for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        buf[size_t(i)] = float(seed >> 8) / 16777216.f - 0.5f;
        want[size_t(i)] = one.process(buf[size_t(i)], step.delay);
      }
      const uint64_t before = AllocationProbe::threadCount();
      block.processBlock(buf.data(), buf.data(), n, step.delay);
      if (counted) {
        ASSERT_EQ(AllocationProbe::threadCount() - before, 0u);
      }
      for (int i = 0; i < n; ++i) ASSERT_EQ(buf[size_t(i)], want[size_t(i)]) << k << " " << i;
    }
  }
  REQUIRE_ALLOCATION_PROBE();
}

// A settled block read in runs of adjacent slots gives process()'s samples at every position of
// a small store: runs that cross its end, a newest slot at 0, delays from 0 to the largest that
// still reads a block at once and beyond it.
TEST(dspkitDelayLine, SettledBlocksMatchProcessAtEveryPositionOfTheStore) {
  const float delays[] = {0.f, 0.5f, 3.25f, 7.f, 9.75f, 13.f, 14.f};
  for (float delay : delays) {
    DelayLine one(16), block(16);
    std::vector<float> buf(9);
    uint32_t seed = 7;
    for (int k = 0; k < 60; ++k) {
      const int n = 1 + k % 9;
      std::vector<float> want(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        buf[size_t(i)] = float(seed >> 8) / 16777216.f - 0.5f;
        want[size_t(i)] = one.process(buf[size_t(i)], delay);
      }
      block.processBlock(buf.data(), buf.data(), n, delay);
      for (int i = 0; i < n; ++i) ASSERT_EQ(buf[size_t(i)], want[size_t(i)]) << delay << " " << k << " " << i;
      ASSERT_EQ(block.writeIdx, one.writeIdx);
    }
  }
}
