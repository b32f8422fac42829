#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/reports/SepLensMeasures.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "render/ExtractionBus.hpp"

namespace {

using HarnessSelfTest::BusLanes;
using HarnessSelfTest::busLanes;
using HarnessSelfTest::Pumping;
using HarnessSelfTest::sdBP;
using HarnessSelfTest::sdFmt;
using HarnessSelfTest::sdPump;
using HarnessSelfTest::sdThirdOct;
using HarnessSelfTest::sdThirds;
using HarnessSelfTest::ThirdOctaveComparison;
using Signal = std::vector<float>;

constexpr double kPi = 3.141592653589793;

Signal signalNoise(std::size_t n, uint64_t seed, float gain = 0.2f) {
  Harness::XorShift rng(seed);
  Signal x(n);
  for (float& v : x) v = gain * float(rng.bipolar());
  return x;
}

Signal sine(std::size_t n, double hz, double amplitude) {
  Signal x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2 * kPi * hz * double(i) / 48000));
  return x;
}

double rms(const Signal& x, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < x.size(); ++i) e += double(x[i]) * double(x[i]);
  return std::sqrt(e / double(x.size() - from));
}

TEST(SepLensMeasures, ThirdsAreNineteenAccumulatedProductsFrom125) {
  const auto& thirds = sdThirds();
  ASSERT_EQ(thirds.size(), 19u);
  EXPECT_EQ(thirds.front(), 125.0);
  for (std::size_t i = 1; i < thirds.size(); ++i) EXPECT_EQ(thirds[i], thirds[i - 1] * 1.2599210498948732);
  EXPECT_NEAR(thirds[9], 1000.0, 1e-9);
  EXPECT_NEAR(thirds.back(), 8000.0, 1e-9);
  EXPECT_GE(thirds.back() * 1.2599210498948732, 10000.0);
  EXPECT_EQ(&sdThirds(), &thirds);
}

TEST(SepLensMeasures, BusLanesRunWholeBlocksAndDropTheSkip) {
  const struct {
    std::size_t lenL, lenR;
    int skip;
    std::size_t expected;
  } cases[] = {
      {1000, 1000, 0, 512},   // one whole block; the partial rest is not processed
      {1000, 1000, 100, 412}, // the skip comes off the processed length
      {500, 500, 0, 0},       // no whole block
      {2048, 2048, 5000, 0},  // a skip beyond the processed length
      {1500, 1100, 0, 1024},  // the common length
      {2048, 2048, -5, 2048}, // a negative skip drops nothing
  };
  for (const auto& c : cases) {
    const BusLanes lanes = busLanes(signalNoise(c.lenL, 1), signalNoise(c.lenR, 2), 1.0f, c.skip);
    EXPECT_EQ(lanes.l.size(), c.expected) << c.lenL << "/" << c.lenR << " skip " << c.skip;
    EXPECT_EQ(lanes.r.size(), c.expected);
    EXPECT_EQ(lanes.c.size(), c.expected);
  }
}

// At separation 0 the bus passes the pair through and its centre is their mean, all 768 samples
// late: the lanes come back with the bus's latency and the skip counts from the bus's output.
TEST(SepLensMeasures, BusLanesKeepTheBusLatency) {
  const Signal l = signalNoise(8192, 3), r = signalNoise(8192, 4);
  const int latency = ExtractionBus::kLatency;
  for (int skip : {0, 1000}) {
    const BusLanes lanes = busLanes(l, r, 0.0f, skip);
    ASSERT_EQ(lanes.l.size(), std::size_t(8192 - skip));
    double worst = 0;
    for (std::size_t i = std::size_t(std::max(latency - skip, 0)); i < lanes.l.size(); ++i) {
      const std::size_t in = i + std::size_t(skip) - std::size_t(latency);
      worst = std::max({worst, std::fabs(double(lanes.l[i]) - l[in]), std::fabs(double(lanes.r[i]) - r[in]),
                        std::fabs(double(lanes.c[i]) - 0.5 * (double(l[in]) + r[in]))});
    }
    EXPECT_LT(worst, 1e-4) << "skip " << skip;
  }
}

TEST(SepLensMeasures, BandPassIsTheZeroDbPeakSection) {
  EXPECT_TRUE(sdBP({}, 1000, 4.3).empty());

  const double fc = 1000, q = 4.3;
  const double w0 = 2 * kPi * fc / 48000, alpha = std::sin(w0) / (2 * q);
  Signal impulse(8, 0.0f);
  impulse[0] = 1;
  const Signal y = sdBP(impulse, fc, q);
  ASSERT_EQ(y.size(), impulse.size());
  EXPECT_EQ(y[0], float(alpha / (1 + alpha)));
  EXPECT_EQ(y[1], float((alpha / (1 + alpha)) * (2 * std::cos(w0) / (1 + alpha))));

  // 0 dB at the centre, well down two octaves away.
  const std::size_t n = 48000, settle = 24000;
  EXPECT_NEAR(rms(sdBP(sine(n, fc, 0.5), fc, q), settle) / rms(sine(n, fc, 0.5), settle), 1.0, 1e-3);
  EXPECT_LT(rms(sdBP(sine(n, 4 * fc, 0.5), fc, q), settle) / rms(sine(n, 4 * fc, 0.5), settle), 0.1);
}

TEST(SepLensMeasures, ThirdOctaveComparisonPerBand) {
  const Signal ref = signalNoise(24000, 5);
  Signal louder = ref;
  for (float& v : louder) v *= 2;

  const auto same = sdThirdOct(ref, ref);
  ASSERT_EQ(same.size(), 19u);
  for (const auto& e : same) EXPECT_EQ(e, std::optional<double>(0.0));
  for (const auto& e : sdThirdOct(ref, louder)) EXPECT_NEAR(e.value(), 20 * std::log10(2.0), 1e-6);
  for (const auto& e : sdThirdOct(ref, Signal(24000, 0.0f))) EXPECT_FALSE(e);
  for (const auto& e : sdThirdOct(ref, {})) EXPECT_FALSE(e);

  // A faint 1 kHz tone carries energy in the bands around it only: equal there, absent far away.
  const Signal faint = sine(48000, 1000, 5e-6);
  const auto tone = sdThirdOct(faint, faint);
  EXPECT_EQ(tone[9], std::optional<double>(0.0));
  EXPECT_FALSE(tone.front());
  EXPECT_FALSE(tone.back());
  for (const auto& e : tone) EXPECT_TRUE(!e || *e == 0.0);

  // The colouration measure keeps the largest of these differences, in magnitude.
  const Signal other = signalNoise(24000, 6, 0.3f);
  double worst = 0;
  for (const auto& e : sdThirdOct(ref, Harness::onePoleLP(other, 0.3f))) worst = std::max(worst, std::fabs(e.value_or(0)));
  EXPECT_NEAR(worst, Harness::colourationDB(ref, Harness::onePoleLP(other, 0.3f)), 1e-3);
}

TEST(SepLensMeasures, ComparisonTextHasFixedWidthPieces) {
  const struct {
    ThirdOctaveComparison comparison;
    std::string text;
  } cases[] = {
      {{std::nullopt}, "   ---"},
      {{2.0}, "  +2.0"},
      {{-0.04}, "  -0.0"},
      {{-12.345, std::nullopt, 0.0}, " -12.3    ---   +0.0"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sdFmt(c.comparison), c.text);

  ThirdOctaveComparison full(19, 1.3);
  full[4] = std::nullopt;
  const std::string text = sdFmt(full);
  EXPECT_EQ(text.size(), 19 * 6 + 18u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 3);
  for (std::size_t i = 0; i < 19; ++i) {
    EXPECT_EQ(text.substr(i * 7, 6), i == 4 ? "   ---" : "  +1.3") << i;
    if (i < 18) {
      EXPECT_EQ(text[i * 7 + 6], ' ');
    }
  }
}

TEST(SepLensMeasures, PumpingOfShortTermLevelSteps) {
  const Pumping steady = sdPump(sine(48000, 1000, 0.5));
  EXPECT_LT(steady.sd, 0.01);
  EXPECT_EQ(steady.p3, 0.0);

  // Too few frames (3 of 960 at a 480 hop) or too few steps give (0, 0).
  for (const Signal& x : {Signal{}, Signal(959, 0.5f), Signal(1920, 0.5f)}) {
    const Pumping p = sdPump(x);
    EXPECT_EQ(p.sd, 0.0);
    EXPECT_EQ(p.p3, 0.0);
  }

  // Loud (0 dB), silent, then -6 dB, each a whole number of hops: the silent frames are below
  // the gate and break the chain on both sides, so only the steps inside the loud runs and into
  // and out of the half-filled frames count.
  Signal x(480 * 10, 1.0f);
  x.resize(480 * 20, 0.0f);
  x.resize(480 * 30, 0.5f);
  const double half = 10 * std::log10(0.5), quarterHalf = 10 * std::log10(0.125), quarter = 10 * std::log10(0.25);
  // Frame k covers hops k and k + 1: frames 0…8 read 0 dB, 9 half of it, 10…18 silence, 19 an
  // eighth, 20…28 a quarter.
  std::vector<double> steps(8, 0.0);        // frames 0 to 8
  steps.push_back(half);                    // 8 to 9
  steps.push_back(quarter - quarterHalf);   // 19 to 20
  steps.insert(steps.end(), 8, 0.0);        // 20 to 28
  double mean = 0, var = 0;
  for (double s : steps) mean += s / double(steps.size());
  for (double s : steps) var += (s - mean) * (s - mean) / double(steps.size());
  const Pumping p = sdPump(x);
  EXPECT_NEAR(p.sd, std::sqrt(var), 1e-9);
  EXPECT_DOUBLE_EQ(p.p3, 2.0 / double(steps.size()));
}

}  // namespace
