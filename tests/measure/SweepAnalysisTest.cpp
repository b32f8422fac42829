// Sweep deconvolution and the responses derived from it.
#include <gtest/gtest.h>

#include "measure/TestSampleRate.hpp"

#include <cmath>

#include "measure/MeasureDSP.hpp"

namespace {


struct Sweep {
  std::vector<float> sweep = MeasureDSP::tuneSweep(kFs);
  MeasureDSP::ESSInverse inv = MeasureDSP::essInverse(kFs, 4.096, 40, 20000);
};
const Sweep& kit() {
  static const Sweep k;
  return k;
}

// A path of a known FIR (direct tap, a -0.4 echo 3 ms later, a 0.2 tap 0.5 ms after that) and a
// delay: the deconvolution gives back those taps at the right places.
TEST(sweep, RecoversAKnownImpulseResponse) {
  const auto& k = kit();
  const int64_t delay = 4800 + 37;  // 100 ms plus 37 samples of path delay
  const std::vector<std::pair<int, float>> taps = {{0, 0.8f}, {144, -0.4f}, {168, 0.2f}};
  std::vector<float> rec(k.sweep.size() + 48000, 0.0f);
  for (auto [at, g] : taps)
    for (std::size_t i = 0; i < k.sweep.size(); ++i) rec[delay + at + i] += g * k.sweep[i];
  auto d = MeasureDSP::deconvolveESS(rec, kFs, k.inv.inv, k.inv.refIdx, k.inv.refVal, 4800, 4.096, 40, 20000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->peak, k.inv.refIdx + delay);
  // Band-limited (40 Hz ... 20 kHz) taps: each within 3 % of its gain.
  for (auto [at, g] : taps) EXPECT_NEAR(d->ir[static_cast<std::size_t>(d->peak + at)], g, 0.03f) << at;
  // Between the taps the response is near zero.
  EXPECT_LT(std::fabs(d->ir[static_cast<std::size_t>(d->peak + 80)]), 0.02f);
  EXPECT_DOUBLE_EQ(d->logK, std::log(500.0));
}

TEST(sweep, HarmonicIndexLiesAheadOfThePeak) {
  MeasureDSP::ESSDeconv d;
  d.peak = 300000;
  const double ahead = std::log(2.0) * 4.096 / std::log(500.0) * kFs;  // 21927.6 samples
  EXPECT_EQ(d.harmonicIndex(2), std::llround(300000 - ahead));
  EXPECT_EQ(d.harmonicIndex(1), 300000);
  EXPECT_LT(d.harmonicIndex(3), d.harmonicIndex(2));
}

TEST(sweep, DeconvolutionRefusesEmptyOrSilentRecordings) {
  const auto& k = kit();
  EXPECT_FALSE(MeasureDSP::deconvolveESS({}, kFs, k.inv.inv, k.inv.refIdx, k.inv.refVal, 0, 4.096, 40, 20000));
  std::vector<float> silent(k.sweep.size() + 4800, 0.0f);
  EXPECT_FALSE(MeasureDSP::deconvolveESS(silent, kFs, k.inv.inv, k.inv.refIdx, k.inv.refVal, 0, 4.096, 40, 20000));
  auto ref = MeasureDSP::essReference(kFs, k.inv.inv, k.inv.refIdx, k.inv.refVal);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->peak, k.inv.refIdx);
  EXPECT_NEAR(ref->ir[static_cast<std::size_t>(ref->peak)], 1.0f, 1e-3f);
}

TEST(sweep, WindowedMagnitudeEdgesAndLevel) {
  std::vector<float> ir(4800, 0.0f);
  ir[100] = 0.5f;
  const std::vector<double> grid = {100, 1000, 10000};
  auto db = MeasureDSP::fdwMagnitudeDB(ir, 100, kFs, grid, 6);
  for (double v : db) EXPECT_NEAR(v, 20 * std::log10(0.5), 1e-6);
  // A response with 16 samples or fewer after the window start stays at -120.
  std::vector<float> tiny(16, 0.0f);
  tiny[5] = 1;
  for (double v : MeasureDSP::fdwMagnitudeDB(tiny, 5, kFs, grid, 6)) EXPECT_EQ(v, -120);
  tiny.push_back(0.0f);  // 17 samples: measured
  EXPECT_NEAR(MeasureDSP::fdwMagnitudeDB(tiny, 5, kFs, {10000}, 6)[0], 0, 1e-6);
  // A window of 8 samples or fewer (peak at the very end) stays at -120.
  for (double v : MeasureDSP::fdwMagnitudeDB(ir, 4799 + 48, kFs, grid, 6)) EXPECT_EQ(v, -120);
}

TEST(sweep, SingleBinLowFrequencyResponse) {
  MeasureDSP::ESSDeconv d;
  d.ir.assign(2000, 0.0f);
  d.peak = 200;
  d.ir[200] = 1;
  auto [re, im] = MeasureDSP::lfComplexResponse(d, 100);
  // The impulse sits 96 samples into the window: phase -2 pi f 96 / fs.
  EXPECT_NEAR(re, std::cos(2 * M_PI * 100 * 96 / kFs), 1e-9);
  EXPECT_NEAR(im, -std::sin(2 * M_PI * 100 * 96 / kFs), 1e-9);
  d.ir.resize(300);  // 196 samples from the window start
  auto none = MeasureDSP::lfComplexResponse(d, 100);
  EXPECT_EQ(none.first, 0);
  EXPECT_EQ(none.second, 0);
}

TEST(sweep, ClarityAndModalDecay) {
  MeasureDSP::ESSDeconv d;
  d.ir.assign(96000, 0.0f);
  d.peak = 480;
  // An 80 Hz mode decaying 60 dB in 0.5 s.
  const double tau = 0.5 / std::log(1000.0);
  for (int i = 0; i < 90000; ++i)
    d.ir[static_cast<std::size_t>(480 + i)] = static_cast<float>(std::sin(2 * M_PI * 80 * i / kFs) * std::exp(-i / kFs / tau));
  auto t60 = MeasureDSP::modalT60(d.ir, d.peak, kFs, 80);
  ASSERT_TRUE(t60);
  EXPECT_NEAR(*t60, 0.5, 0.05);
  auto c = MeasureDSP::c50(d);
  ASSERT_TRUE(c);
  // 60 dB per 0.5 s: three quarters of the energy arrive in the first 50 ms.
  EXPECT_NEAR(*c, 10 * std::log10(3.0), 0.2);
  std::vector<float> empty(100, 0.0f);
  EXPECT_FALSE(MeasureDSP::modalT60(empty, 10, kFs, 80));
}

}  // namespace
