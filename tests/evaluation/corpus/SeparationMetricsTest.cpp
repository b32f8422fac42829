#include "evaluation/corpus/SeparationMetrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/TestSignals.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "platform/dsp/Goertzel.hpp"

namespace {

std::vector<float> metricsNoise(uint64_t seed, size_t n, float scale) {
  Harness::XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * scale;
  return x;
}

TEST(SepMetrics, ThirdOctaveCentres) {
  const std::vector<double>& f = SepMetrics::thirds();
  ASSERT_EQ(f.size(), 17u);
  EXPECT_EQ(f[0], 200.0);
  EXPECT_NEAR(f[3], 400.0, 1e-9);
  EXPECT_NEAR(f[16], 8063.49, 0.01);
}

TEST(SepMetrics, EnergyAndActivity) {
  EXPECT_EQ(SepMetrics::energy({}), 0.0);
  EXPECT_EQ(SepMetrics::energy({0.5f, -2.0f}), 4.25);
  EXPECT_TRUE(SepMetrics::activity(std::vector<float>(959, 1.0f), 960, -40).empty());
  EXPECT_EQ(SepMetrics::activity(std::vector<float>(2000, 0.0f), 960, -40), (std::vector<bool>{false, false}));
  // Frames of level 1, 0.001 (-60 dB), 0.1 (-20 dB) and a partial frame that is not counted.
  std::vector<float> x;
  for (float level : {1.0f, 0.001f, 0.1f}) x.insert(x.end(), 10, level);
  x.insert(x.end(), 5, 1.0f);
  EXPECT_EQ(SepMetrics::activity(x, 10, -40), (std::vector<bool>{true, false, true}));
}

TEST(SepMetrics, IdentityError) {
  const std::vector<float> a = {0.5f, 0.25f, 0.0f, 0.125f}, b = {0.5f, -0.25f, 0.0f, -0.125f};
  const std::vector<float> bus = SepMetrics::sum(a, b);  // energy 1
  EXPECT_EQ(SepMetrics::identityDB({a, b}, bus, 0), -300.0);
  EXPECT_EQ(SepMetrics::identityDB({a, b}, bus, 4), 0.0);
  EXPECT_EQ(SepMetrics::identityDB({a, {0.5f}}, bus, 1), 0.0);  // the shortest part ends first
  EXPECT_NEAR(SepMetrics::identityDB({a}, bus, 0), 10 * std::log10(SepMetrics::energy(b)), 1e-9);
  EXPECT_EQ(SepMetrics::diff(bus, b), a);
  EXPECT_TRUE(SepMetrics::diff(a, {}).empty());
  EXPECT_EQ(SepMetrics::sum({1.0f, 2.0f}, {1.0f}), (std::vector<float>{2.0f}));
}

TEST(SepMetrics, SpectraAndThirdOctaveGains) {
  const std::vector<float> x = metricsNoise(3, 48000, 0.3f);
  const std::vector<double> p = SepMetrics::powerSpectrum(x, 0);
  ASSERT_EQ(p.size(), 513u);
  const Harness::Spectrogram frames = Harness::stft(x);
  double bin10 = 0;
  for (const auto& f : frames) bin10 += f[10];
  EXPECT_EQ(p[10], bin10);
  // From a later start: the frames of the tail only; past the end: zeros.
  const std::vector<float> tail(x.begin() + 1000, x.end());
  EXPECT_EQ(SepMetrics::powerSpectrum(x, 1000), SepMetrics::powerSpectrum(tail, 0));
  EXPECT_EQ(SepMetrics::powerSpectrum(x, 50000), std::vector<double>(513, 0.0));

  EXPECT_EQ(SepMetrics::thirdOctaveGainsDB(p, p), std::vector<double>(17, 0.0));
  std::vector<double> louder = p;
  for (double& v : louder) v *= 4;
  for (double g : SepMetrics::thirdOctaveGainsDB(louder, p)) EXPECT_NEAR(g, 10 * std::log10(4.0), 1e-9);
  // A 1 kHz tone shows in the band around 1007.94 Hz (index 7), not in the one below.
  const std::vector<double> tone = SepMetrics::powerSpectrum(sine(1000, 0.5, 48000), 0);
  const std::vector<double> g = SepMetrics::thirdOctaveGainsDB(tone, p);
  EXPECT_GT(g[7], g[6] + 20);
}

TEST(SepMetrics, ButterworthBands) {
  const std::vector<float> x = metricsNoise(8, 4800, 0.5f);
  EXPECT_EQ(SepMetrics::band(x, 0, 0), x);
  EXPECT_TRUE(SepMetrics::band({}, 100, 1000).empty());
  const size_t n = 48000;
  // Fourth order: -3 dB at the corner, -24 dB an octave beyond it.
  struct Case {
    double lo, hi, freq, gainDB, tolerance;
  };
  const Case cases[] = {
      {0, 8000, 1000, 0, 0.1},        {0, 8000, 8000, -3.01, 0.1},    {0, 2000, 4000, -24.3, 1.0},
      {200, 0, 2000, 0, 0.1},         {200, 0, 200, -3.01, 0.1},      {200, 0, 100, -24.1, 1.5},
      {6000, 10000, 7750, -0.7, 0.5}, {6000, 10000, 3000, -24.1, 1.5},
  };
  for (const Case& c : cases) {
    const std::vector<float> y = SepMetrics::band(sine(c.freq, 0.5, n), c.lo, c.hi);
    const double level = 20 * std::log10(Goertzel::amplitude(y.data() + 24000, 24000, c.freq) / 0.5);
    EXPECT_NEAR(level, c.gainDB, c.tolerance) << c.lo << "-" << c.hi << " at " << c.freq;
  }
}

TEST(SepMetrics, AttackTimes) {
  EXPECT_FALSE(SepMetrics::attack80ms(std::vector<float>(48000, 0.5f), 0, 48000, 480));
  EXPECT_FALSE(SepMetrics::attack80ms(std::vector<float>(60000, 0.5f), 12000, 48000, 480));
  // Silence for 100 ms after the onset, then a steady level: the first 10 ms window whose RMS
  // reaches 0.8 of the steady one is centred 100 + 5 - 1 ms after the onset (it may start 1 ms
  // early: 9 of its 10 ms are loud, RMS 0.95).
  std::vector<float> x(48000 + 96000, 0.0f);
  for (size_t i = 4800; i < x.size(); ++i) x[i] = 0.5f;
  EXPECT_NEAR(*SepMetrics::attack80ms(x, 0, 48000, 480), 104.0 - 3.0, 3.0);
  // A window longer than what follows the onset: absent.
  EXPECT_FALSE(SepMetrics::attack80ms(x, 0, 48000, int(x.size()) + 1));

  EXPECT_FALSE(SepMetrics::captureAttack80ms(x, std::vector<float>(100), 0, 48000, 480));
  EXPECT_FALSE(SepMetrics::captureAttack80ms(x, std::vector<float>(x.size(), 0.0f), 0, 48000, 480));
  // The shadow follows the reference 50 ms late.
  std::vector<float> ref(x.size(), 0.3f), shadow(x.size(), 0.0f);
  for (size_t i = 2400; i < shadow.size(); ++i) shadow[i] = 0.15f;
  EXPECT_NEAR(*SepMetrics::captureAttack80ms(shadow, ref, 0, 48000, 480), 50.0, 6.0);
}

TEST(SepMetrics, Correlations) {
  EXPECT_EQ(SepMetrics::ranks({3, 1, 3}), (std::vector<double>{2.5, 1, 2.5}));
  EXPECT_EQ(SepMetrics::ranks({}), std::vector<double>{});
  EXPECT_EQ(SepMetrics::ranks({2, 2, 2, 1}), (std::vector<double>{3, 3, 3, 1}));
  EXPECT_TRUE(std::isnan(SepMetrics::pearson({1, 2}, {3, 4})));
  EXPECT_TRUE(std::isnan(SepMetrics::pearson({1, 1, 1}, {1, 2, 3})));
  EXPECT_NEAR(SepMetrics::pearson({1, 2, 3, 4}, {2, 4, 6, 8}), 1.0, 1e-12);
  EXPECT_NEAR(SepMetrics::pearson({1, 2, 3, 4}, {8, 6, 4, 2, 99}), -1.0, 1e-12);
  EXPECT_NEAR(SepMetrics::spearman({1, 5, 10, 100}, {0.1, 0.2, 7, 8}), 1.0, 1e-12);
  EXPECT_NEAR(SepMetrics::spearman({1, 2, 3}, {3, 2, 1}), -1.0, 1e-12);
}

}  // namespace
