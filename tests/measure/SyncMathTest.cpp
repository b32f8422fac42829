// Band-passing, content lags, similarity, group delay and the robust slope.
#include "measure/SyncMath.hpp"

#include <gtest/gtest.h>

#include "measure/TestSampleRate.hpp"

#include <cmath>

#include "measure/XorShift.hpp"

namespace {

using Signal = std::vector<float>;

// Amplitude 1, so its RMS is about 0.707, the reference for the filter limits below.
Signal tone(double f, std::size_t n) {
  Signal x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * f * i / kFs));
  return x;
}

// Measures the second half so that a filter's settling at the start does not count. The divisor is
// the number of samples summed, also for odd sizes: of 5 samples, the last 3. The input must not
// be empty.
double rmsTail(const Signal& x) {
  double s = 0;
  for (std::size_t i = x.size() / 2; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / (x.size() - x.size() / 2));
}

TEST(sync_math, BandPassKeepsThePilotBandOnly) {
  const double inBand = rmsTail(SyncMath::bandPass(tone(18500, 9600), kFs, 16800, 20200));
  const double music = rmsTail(SyncMath::bandPass(tone(1000, 9600), kFs, 16800, 20200));
  // Against the 0.707 of the unfiltered tone, 0.4 allows a loss of about 5 dB in the band; the
  // limit for 1 kHz asks for a loss of about 77 dB.
  EXPECT_GT(inBand, 0.4);
  EXPECT_LT(music, 1e-4);
  // A single corner stage: the high-pass passes 5 kHz, the low-pass stops it.
  EXPECT_GT(rmsTail(SyncMath::biquadPass(tone(5000, 4800), kFs, 100, true)), 0.69);
  // The flag picks the filter type: true is the high-pass, false the low-pass.
  EXPECT_LT(rmsTail(SyncMath::biquadPass(tone(5000, 4800), kFs, 200, false)), 0.01);
  EXPECT_TRUE(SyncMath::bandPass({}, kFs, 100, 200).empty());
}

// A ring of programme noise and a 3 s capture of it, tied together by host time. Position 240000
// plays at 10 s and the capture starts at 7 s, which is 144000 samples earlier, so capture sample
// 0 matches ring position 96000. The ring is filled for 240000 of its 262144 samples and has not
// wrapped.
struct RingFixture {
  Signal ring = Signal(262144, 0.0f);
  Signal mic = Signal(144000, 0.0f);
  RingFixture() {
    MeasureDSP::XorShift rng{42};
    for (std::size_t i = 0; i < 240000; ++i) ring[i] = 0.2f * rng.bipolar();
    // Ring position 96000 plays at the capture's first sample; heard 50 ms (2400 samples) late.
    for (std::size_t k = 2400; k < mic.size(); ++k) mic[k] = 0.5f * ring[96000 + k - 2400];
  }
  // The defaults describe a valid measurement; a test changes one argument to break one condition.
  std::optional<SyncMath::LagReading> lag(uint64_t micHost = 7000000000ULL,
                                          uint64_t anchorHost = 10000000000ULL,
                                          int64_t ringWrite = 240000, double maxLagMs = 600) {
    return SyncMath::deviceLag(mic, micHost, ring, 262144, ringWrite, 240000, anchorHost, 1e9, kFs,
                               maxLagMs, 5);
  }
};

TEST(sync_math, DeviceLagFindsTheContentDelay) {
  RingFixture f;
  auto r = f.lag();
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->lag, 50, 0.1);
  EXPECT_GT(r->snr, 5);
  auto music = SyncMath::deviceLagMusic(f.mic, 7000000000ULL, f.ring, 262144, 240000, 240000,
                                        10000000000ULL, 1e9, kFs, 600, 5);
  ASSERT_TRUE(music);
  // On this full-band noise the music variant must give the same lag.
  EXPECT_DOUBLE_EQ(music->lag, r->lag);
}

// Each call breaks one condition. For example, a 2100 ms limit needs 3.1 s of capture and there
// are 3 s; a write position of 358154 leaves 96010 as the oldest sample kept, past the wanted
// 96000; and a write position of 120000 covers just the first half second.
TEST(sync_math, DeviceLagRefusals) {
  RingFixture f;
  EXPECT_FALSE(f.lag(0));
  EXPECT_FALSE(f.lag(7000000000ULL, 0));
  // Capture shorter than one second plus the largest lag.
  EXPECT_FALSE(f.lag(7000000000ULL, 10000000000ULL, 240000, 2100));
  // The wanted stretch was overwritten (the ring has moved on by more than its size).
  EXPECT_FALSE(f.lag(7000000000ULL, 10000000000ULL, 96000 + 262144 + 10));
  // Not yet written.
  EXPECT_FALSE(f.lag(7000000000ULL, 10000000000ULL, 120000));
  // A silent stretch.
  std::fill(f.ring.begin(), f.ring.end(), 0.0f);
  // Comes last because the ring has been zeroed and the fixture can no longer give a lag.
  EXPECT_FALSE(f.lag());
}

TEST(sync_math, ReferenceSimilaritySameVersusDifferentContent) {
  RingFixture f;
  Signal shifted(262144, 0.0f), other(262144, 0.0f);
  MeasureDSP::XorShift rng{99};
  for (std::size_t i = 0; i < 240000; ++i) other[i] = 0.2f * rng.bipolar();
  // The same programme, 5 ms later in B's ring.
  for (std::size_t i = 240; i < 240000; ++i) shifted[i] = f.ring[i - 240];
  // One host time for both rings puts position 200000 of each at the same instant, so the
  // 240-sample shift remains as a real time difference.
  const uint64_t at = 10000000000ULL;
  // A 5 ms offset must not lower the score, so the comparison has to allow for a small lag between
  // the rings.
  EXPECT_GT(SyncMath::referenceSimilarity(f.ring, 200000, at, shifted, 200000, at, 262144, at, 1e9, kFs),
            0.9);
  EXPECT_LT(SyncMath::referenceSimilarity(f.ring, 200000, at, other, 200000, at, 262144, at, 1e9, kFs),
            0.2);
  // A zero host time gives exactly 0, the value for no similarity, rather than an error.
  EXPECT_EQ(SyncMath::referenceSimilarity(f.ring, 200000, 0, other, 200000, at, 262144, at, 1e9, kFs), 0);
}

TEST(sync_math, BandGroupDelayEmptyOnShortInputOrNegativeLag) {
  Signal mic(60000, 0.1f), ref(60000, 0.1f);
  EXPECT_TRUE(SyncMath::bandGroupDelay(mic, ref, -1, kFs).empty());
  // 1 ms is 48 samples, which leaves 16346 of the 16394 after the shift, fewer than 16384.
  EXPECT_TRUE(SyncMath::bandGroupDelay(Signal(16384 + 10, 0.1f), ref, 1, kFs).empty());
  EXPECT_TRUE(SyncMath::bandGroupDelay(mic, Signal(16384, 0.1f), 0, kFs).empty());
  // One sample short of 16384 + 8192.
  EXPECT_TRUE(SyncMath::bandGroupDelay(Signal(24575, 0.1f), Signal(30000, 0.1f), 0, kFs).empty());
}

TEST(sync_math, BandGroupDelayFindsADelayFromAnOffHint) {
  MeasureDSP::XorShift rng{5};
  Signal ref(96000), mic(96000, 0.0f);
  for (auto& v : ref) v = rng.bipolar();
  for (std::size_t n = 300; n < mic.size(); ++n) mic[n] = 0.8f * ref[n - 300];  // 6.25 ms
  // The hint of 6 ms is 288 samples, 12 short of the true 300, so the remaining 0.25 ms has to
  // come from the analysis.
  const auto rows = SyncMath::bandGroupDelay(mic, ref, 6.0, kFs);
  ASSERT_GE(rows.size(), 3u);
  for (const auto& row : rows) {
    // The rows hold the full delay, not the remainder after the hint.
    EXPECT_NEAR(row.ms, 6.25, 0.05) << row.f;
    EXPECT_GT(row.coh, 0.9);
  }
}

TEST(sync_math, RobustSlopeIgnoresOutliersAndNeedsFourPoints) {
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < 8; ++i) pts.emplace_back(10.0 * i, 3 + 0.5 * 10.0 * i);
  // Spoils 7 of the 28 point pairs; the other 21 still have slope 0.5, so the median does not
  // move.
  pts[3].second += 100;
  auto s = SyncMath::robustSlope(pts);
  ASSERT_TRUE(s);
  EXPECT_NEAR(*s, 0.5, 1e-9);
  EXPECT_FALSE(SyncMath::robustSlope({pts.begin(), pts.begin() + 3}));
  // Four points but only pairs closer than 1 s apart do not count.
  EXPECT_FALSE(SyncMath::robustSlope({{0, 0}, {0.5, 1}, {1.0, 2}, {1.5, 3}}));
  // Even count of slopes: mean of the two middles.
  auto even = SyncMath::robustSlope({{0, 0}, {2, 2}, {4, 8}, {6, 9}});
  ASSERT_TRUE(even);
  // The six slopes sorted are 0.5, 1, 1.5, 1.75, 2 and 3; the middle two average 1.625.
  EXPECT_DOUBLE_EQ(*even, 1.625);
}

}  // namespace
