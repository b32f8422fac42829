/*
 * Tests the 2f model from its parts up to whole runs: first the ear model's band table, frame
 * spectrum, band grouping, spreading and level, then the search for the signal's start and end,
 * and last complete calls of detail and score. The ear model tests work out many expected values
 * again by a plain, separate calculation in long double. The whole runs ask for exactly equal
 * AvgModDiff1 and ADB where a change of input must not matter, and for a falling estimate where an
 * impairment grows. The last test holds the model to recorded figures.
 */
#include "evaluation/metrics/Peaq2f.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>

#include "evaluation/TestSignals.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/metrics/Peaq2fEarModel.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

using Channels = std::vector<std::vector<float>>;

constexpr double kIdentityEstimate = 118.5308;  // the 2f mapping of AvgModDiff1 0, ADB 0

// The 2f mapping without the limit at 100 that shows in Score::mms. For a perfect copy x is
// -0.8628, so the result is 56.1345 / 1.7444 + 86.3515 = 118.53, while mms reads 100. The ordering
// tests compare this value, since two mild impairments could both be limited to 100 and look
// equal.
double unclipped(const Peaq2f::MOVs& m) {
  const double x = m.avgModDiff1 * -0.0282 + -0.8628;
  return (56.1345 / (x * x + 1) + m.adb * -27.1451) + 86.3515;
}

// The same seed, length and scale give the same samples again, which the recorded figures rely on.
// Tests that need unrelated signals pass different seeds.
std::vector<float> peaqNoise(uint64_t seed, size_t n, float scale) {
  XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * scale;
  return x;
}

// Compares without a tolerance, so a reordered sum that moves the last bit fails here. NaN is
// unequal to itself, so two empty results would fail too.
void expectSameMOVs(const Peaq2f::MOVs& a, const Peaq2f::MOVs& b) {
  EXPECT_EQ(a.avgModDiff1, b.avgModDiff1);
  EXPECT_EQ(a.adb, b.adb);
  EXPECT_EQ(a.frames, b.frames);
}

// Bands are quarter steps of z = 7 asinh(f / 650) between 80 and 18000 Hz. That is z from 0.859 to
// 28.102, or 108.97 steps, hence 109 bands with the last one slightly narrower. Band 0 runs from
// 80 to 103.445 Hz: bin 3 ends at 82.031 Hz and gives it (82.031 - 80) / 23.4375 = 0.0867 of a
// bin, bin 4 gives (103.445 - 82.031) / 23.4375 = 0.9137.
TEST(Peaq2fModel, BandLayoutAndBinMapping) {
  Peaq2f::EarModel m;
  ASSERT_EQ(m.nc, 109);
  EXPECT_EQ(m.kl[0], 3);
  EXPECT_EQ(m.ku[0], 4);
  EXPECT_NEAR(m.ul[0], 0.0867, 1e-4);
  EXPECT_NEAR(m.uu[0], 0.9137, 1e-4);
  EXPECT_EQ(m.kl[108], 742);
  EXPECT_EQ(m.ku[108], 768);
  EXPECT_NEAR(m.fl[0], 80.0, 1e-9);
  EXPECT_NEAR(m.fc[0], 91.708, 1e-3);
  EXPECT_NEAR(m.fu[0], 103.445, 1e-3);
  EXPECT_NEAR(m.fl[108], 17385.42, 1e-2);
  EXPECT_NEAR(m.fu[108], 18000.0, 1e-6);
  // The same table worked out plainly in long double.
  const long double zL = 7 * std::asinh(80.0L / 650), zU = 7 * std::asinh(18000.0L / 650);
  // The bin spacing of a 2048-point transform at 48 kHz. Bin i reaches half a width to either side
  // of i times this value.
  const long double width = 23.4375L;
  for (int k = 0; k < 109; ++k) {
    const long double lo = std::sinh((zL + k * 0.25L) / 7) * 650;
    // The cap at zU ends the last band at 18000 Hz; a full quarter step would run past it and take
    // in more of the top bins.
    const long double hi = std::sinh(std::min(zU, zL + (k + 1) * 0.25L) / 7) * 650;
    int first = -1, last = -1;
    for (int i = 0; i <= 1024; ++i) {
      const long double a = (i - 0.5L) * width, b = (i + 0.5L) * width;
      // Both comparisons are strict, so a bin that merely touches a band edge is not part of the
      // band.
      if (b > lo && a < hi) {
        if (first < 0) first = i;
        last = i;
      }
    }
    ASSERT_EQ(m.kl[size_t(k)], first) << k;
    ASSERT_EQ(m.ku[size_t(k)], last) << k;
    auto part = [&](int i) {
      return double((std::min((i + 0.5L) * width, hi) - std::max((i - 0.5L) * width, lo)) / width);
    };
    ASSERT_NEAR(m.ul[size_t(k)], part(first), 1e-9) << k;
    // A band lying inside one bin has its whole share in ul. With uu at 0 that bin can't be
    // counted twice.
    ASSERT_NEAR(m.uu[size_t(k)], first == last ? 0.0 : part(last), 1e-9) << k;
  }
}

TEST(Peaq2fModel, FrameSpectrumGroupingAndSpreading) {
  Peaq2f::EarModel m;
  const std::vector<float> x = peaqNoise(3, 2048, 0.5f);
  Peaq2f::SignalState st(size_t(m.nc));
  // analyse has to run first: the spectrum and the grouped energies read below are those of the
  // frame it was given.
  m.analyse(x, 0, st);
  const std::vector<double>& x2 = m.powerSpectrumOfFrame();
  ASSERT_EQ(x2.size(), 1025u);
  // DC, bin 1024 at half the sample rate and some bins between are checked against a direct sum
  // over the frame. No factor is applied afterwards, so any level scaling must already be in the
  // window hw. The absolute 1e-9 keeps the tolerance usable for a bin with almost no energy.
  for (int k : {0, 1, 100, 511, 1023, 1024}) {
    std::complex<long double> sum = 0;
    for (int n = 0; n < 2048; ++n) {
      const long double a = -2 * 3.141592653589793238462643383279L * k * n / 2048;
      sum += (long double)x[size_t(n)] * (long double)m.hw[size_t(n)] * std::complex<long double>(std::cos(a), std::sin(a));
    }
    const double expected = double(std::norm(sum));
    EXPECT_NEAR(x2[size_t(k)], expected, 1e-9 * expected + 1e-9) << k;
  }
  // Grouping: fractional first and last bins, whole bins between, internal noise added.
  const std::vector<double>& eb = m.groupedEnergies();
  for (size_t k = 0; k < size_t(m.nc); ++k) {
    long double e = 0;
    for (int i = m.kl[k]; i <= m.ku[k]; ++i) {
      const long double share = i == m.kl[k] ? m.ul[k] : i == m.ku[k] ? m.uu[k] : 1.0L;
      e += share * m.w2[size_t(i)] * x2[size_t(i)];
    }
    // The floor of 1e-12 applies to the signal's energy alone, before the internal noise ein is
    // added.
    ASSERT_NEAR(eb[k], double(std::max(e, 1e-12L) + m.ein[k]), 1e-9 * eb[k]) << k;
  }
  std::vector<double> flat;
  // bs must equal, bit for bit, what spreadRaw returns for an energy of 1 in each band, so a
  // change to the spreading has to reach this table as well.
  m.spreadRaw(std::vector<double>(size_t(m.nc), 1.0), flat);
  EXPECT_EQ(flat, m.bs);
}

TEST(Peaq2fModel, LevelCalibration) {
  Peaq2f::EarModel m;
  Peaq2f::SignalState st(size_t(m.nc));
  m.analyse(sine(1019.5, 1.0, 2048), 0, st);
  double peak = 0;
  for (double v : m.powerSpectrumOfFrame()) peak = std::max(peak, v);
  // Power is turned into decibels with 10 log10, so a window scaled by 2 would move this peak by
  // 6.02 dB and fail.
  EXPECT_NEAR(10 * std::log10(peak), 92.0, 0.1);
}

// A window of five samples counts once its sum exceeds 200/32768 = 0.0061, so a single sample of
// 0.01 is enough. The first window holding sample 30 starts at 26, and the last one holding sample
// 60 covers 60 to 64; the end returned is that last index, not one past it. The value in the final
// check is exactly 40/32768, so five of them add up to the threshold without rounding.
TEST(Peaq2fModel, DataBoundary) {
  EXPECT_FALSE(Peaq2f::dataBoundary({}));
  EXPECT_FALSE(Peaq2f::dataBoundary({{0.001f, 0.001f, 0.001f, 0.001f}}));  // too short to count
  std::vector<float> x(100, 0.0f);
  EXPECT_FALSE(Peaq2f::dataBoundary({x}));
  x[30] = 0.01f;
  x[60] = 0.01f;
  const auto span = Peaq2f::dataBoundary({x});
  ASSERT_TRUE(span);
  EXPECT_EQ(span->first, 26u);   // the first window holding sample 30
  EXPECT_EQ(span->second, 64u);  // the last window holding sample 60 ends 4 later
  // Over channels: the earliest start and the latest end.
  std::vector<float> y(200, 0.0f);
  y[150] = 1.0f;
  const auto both = Peaq2f::dataBoundary({x, y});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, 26u);
  EXPECT_EQ(both->second, 154u);
  // At the threshold is not above it: 5 x 200/32768 / 5 per sample.
  EXPECT_FALSE(Peaq2f::dataBoundary({std::vector<float>(50, 0.001220703125f)}));
}

TEST(Peaq2f, IdentityAndEmptyDetail) {
  const std::vector<float> x = peaqNoise(5, 48000, 0.3f);
  const Peaq2f::Detail same = Peaq2f::detail({x}, {x}, true);
  EXPECT_EQ(same.movs.avgModDiff1, 0.0);
  EXPECT_EQ(same.movs.adb, 0.0);
  EXPECT_EQ(same.distortedFrames, 0);
  for (double p : same.pb) EXPECT_EQ(p, 0.0);
  EXPECT_EQ(same.pb.size(), size_t(same.movs.frames));
  const Peaq2f::Score s = Peaq2f::score({x}, {x});
  EXPECT_EQ(s.mms, 100.0);
  EXPECT_NEAR(unclipped(s.movs), kIdentityEstimate, 1e-4);

  // Four references that leave nothing to measure: no channel, silence, a level whose five-sample
  // sum of 0.005 stays below the boundary threshold, and one sample less than a 2048-sample frame.
  // The result is NaN with 0 frames, which keeps it apart from the exact 0 of a perfect copy.
  for (const Channels& ref : {Channels{}, Channels{std::vector<float>(48000, 0.0f)},
                              Channels{std::vector<float>(48000, 0.001f)}, Channels{peaqNoise(1, 2047, 0.5f)}}) {
    const Peaq2f::Score empty = Peaq2f::score(ref, {x});
    EXPECT_TRUE(std::isnan(empty.mms));
    EXPECT_TRUE(std::isnan(empty.movs.avgModDiff1) && std::isnan(empty.movs.adb));
    EXPECT_EQ(empty.movs.frames, 0);
    const Peaq2f::Detail d = Peaq2f::detail(ref, {x});
    EXPECT_TRUE(std::isnan(d.stepSum) && std::isnan(d.modPooled));
    EXPECT_TRUE(d.modPerChannel.empty());
  }
  EXPECT_TRUE(std::isnan(Peaq2f::score({x}, {}).mms));
}

TEST(Peaq2f, FramesAndModulationStart) {
  // Frames are 2048 samples long and start 1024 apart, and an incomplete one is dropped: 3071
  // gives 1, 3072 gives 2 and 25600 gives (25600 - 2048) / 1024 + 1 = 24. Modulation differences
  // count from the 25th frame on, so shorter signals report 0 and not NaN.
  const struct {
    size_t span;
    int frames;
  } cases[] = {{2048, 1}, {3071, 1}, {3072, 2}, {25600, 24}, {26624, 25}};
  for (const auto& c : cases) {
    const std::vector<float> ref = peaqNoise(7, c.span, 0.5f), test = peaqNoise(8, c.span, 0.5f);
    const Peaq2f::Detail d = Peaq2f::detail({ref}, {test});
    EXPECT_EQ(d.movs.frames, c.frames) << c.span;
    if (c.frames <= 24) {
      EXPECT_EQ(d.modPerChannel, std::vector<double>{0.0}) << c.span;
      EXPECT_EQ(d.movs.avgModDiff1, 0.0) << c.span;
      EXPECT_EQ(d.modPooled, 0.0) << c.span;
    } else {
      EXPECT_GT(d.movs.avgModDiff1, 0.0) << c.span;
    }
  }
}

TEST(Peaq2f, DistortedFramesWithoutStepsGiveMinusHalf) {
  // Half a decibel down: every band detectably quieter, but by less than one whole step.
  const std::vector<float> ref = peaqNoise(9, 48000, 0.5f);
  const Peaq2f::Detail d = Peaq2f::detail({ref}, {scaledCopy(ref, std::pow(10.0f, -0.5f / 20))}, true);
  // Distorted frames with a step sum of 0 are a case of their own with ADB exactly -0.5. In the
  // mapping this adds 0.5 × 27.1451 = 13.57 to the estimate, so such a pair can rate above one
  // with ADB 0.
  EXPECT_GT(d.distortedFrames, 0);
  EXPECT_EQ(d.stepSum, 0.0);
  EXPECT_EQ(d.movs.adb, -0.5);
  // The ADB delay leaves the early frames out.
  const Peaq2f::Detail delayed = Peaq2f::detail({ref}, {scaledCopy(ref, std::pow(10.0f, -0.5f / 20))}, false, 10);
  // The difference is exactly 10 because the first 10 frames are all distorted here.
  EXPECT_EQ(delayed.distortedFrames, d.distortedFrames - 10);
}

TEST(Peaq2f, Invariances) {
  // The programme after 100 samples of silence, so that its detected start lies inside it.
  std::vector<float> ref(100, 0.0f);
  const Harness::Item item = Harness::orchestralWide(3 * 48000, 48000);
  ref.insert(ref.end(), item.l.begin(), item.l.end());
  const std::vector<float> test = Harness::onePoleLP(ref, 0.5f);
  const Peaq2f::Detail base = Peaq2f::detail({ref}, {test});
  ASSERT_GT(base.movs.frames, 100);

  // Digital silence in front of both: the data boundary skips it.
  std::vector<float> leadRef(4000, 0.0f), leadTest(4000, 0.0f);
  // 4000 is not a multiple of the 1024-sample frame step, so the figures agree only if frames are
  // laid out from the detected start and not from sample 0.
  leadRef.insert(leadRef.end(), ref.begin(), ref.end());
  leadTest.insert(leadTest.end(), test.begin(), test.end());
  expectSameMOVs(Peaq2f::detail({leadRef}, {leadTest}).movs, base.movs);

  // Two identical channels: the one-channel figures.
  expectSameMOVs(Peaq2f::detail({ref, ref}, {test, test}).movs, base.movs);
  // Extra test channels are ignored; a short test reads as zeros past its end.
  expectSameMOVs(Peaq2f::detail({ref}, {test, peaqNoise(1, 1000, 1.0f)}).movs, base.movs);
  // Both sides lose the same tail, so the comparison covers just how the gap is filled.
  std::vector<float> padded(test.begin(), test.begin() + 100000);
  padded.resize(test.size(), 0.0f);
  expectSameMOVs(Peaq2f::detail({ref}, {std::vector<float>(test.begin(), test.begin() + 100000)}).movs,
                 Peaq2f::detail({ref}, {padded}).movs);
}

// Impairment ladders on a broadband reference: the strongest step scores below the mildest and
// below the identity, with distorted frames.
TEST(Peaq2f, ImpairmentLaddersOrderTheirEnds) {
  const std::vector<float> ref = Harness::orchestralWide(10 * 48000, 48000).l;
  const double refEnergy = SepMetrics::energy(ref);
  const std::vector<float> white = peaqNoise(31, ref.size(), 1.0f);
  const double whiteEnergy = SepMetrics::energy(white);
  struct Step {
    std::string label;
    std::vector<float> test;
  };
  // Each ladder runs from its mildest step to its strongest, since front and back are taken as the
  // two ends below. The steps between are printed but not judged.
  std::vector<std::vector<Step>> ladders(3);
  for (double snr : {60.0, 40.0, 20.0, 0.0}) {
    // Scales the noise energy to refEnergy × 10^(-snr / 10): a hundredth of the reference at 20
    // dB, equal to it at 0 dB.
    const float g = static_cast<float>(std::sqrt(refEnergy / whiteEnergy * std::pow(10.0, -snr / 10)));
    std::vector<float> t = ref;
    for (size_t i = 0; i < t.size(); ++i) t[i] += g * white[i];
    ladders[0].push_back({"noise " + std::to_string(int(snr)) + " dB SNR", t});
  }
  for (double fc : {16000.0, 8000.0, 4000.0})
    ladders[1].push_back({"low-pass " + std::to_string(int(fc)) + " Hz", SepMetrics::band(ref, 0, fc)});
  for (int bits : {16, 8, 4}) {
    // A step is 1 / q: with 4 bits q is 8, so samples land on multiples of 0.125.
    const double q = std::ldexp(1.0, bits - 1);
    std::vector<float> t(ref.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = float(std::round(double(ref[i]) * q) / q);
    ladders[2].push_back({"requantised " + std::to_string(bits) + " bits", t});
  }
  for (const auto& ladder : ladders) {
    std::vector<Peaq2f::Detail> results;
    for (const Step& s : ladder) {
      results.push_back(Peaq2f::detail({ref}, {s.test}));
      const Peaq2f::Detail& d = results.back();
      std::printf("  %-24s AvgModDiff1 %9.4f  ADB %7.4f  distorted %3d/%d  unclipped %8.3f\n", s.label.c_str(),
                  d.movs.avgModDiff1, d.movs.adb, d.distortedFrames, d.movs.frames, unclipped(d.movs));
    }
    const Peaq2f::MOVs& mild = results.front().movs;
    const Peaq2f::MOVs& strong = results.back().movs;
    EXPECT_LT(unclipped(strong), unclipped(mild)) << ladder.back().label;
    EXPECT_LT(unclipped(strong), kIdentityEstimate) << ladder.back().label;
    EXPECT_GT(strong.adb, 0.0) << ladder.back().label;
  }
}

// The separation evaluation's sanity gate of the 2f-model: identity exactly zero, the estimate
// falling strictly at 20, 10 and 0 dB SNR.
TEST(Peaq2f, SeparationSanityGate) {
  const std::vector<float> s = SepCorpus::speechProxy(6, 6024900, 115);
  std::vector<float> n(s.size());
  // The state must not be 0, since the shifts and XORs would then return 0 for good.
  uint64_t state = 12079;
  for (auto& v : n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 53 bits times 2^-52 give 0 to 2, shifted to -1 to 1. The conversion to float rounds,
    // so 1 itself can occur.
    v = float(state >> 11) * 0x1.0p-52f - 1.0f;
  }
  std::vector<double> est;
  const Peaq2f::Detail identity = Peaq2f::detail({s}, {s});
  EXPECT_EQ(identity.movs.avgModDiff1, 0.0);
  EXPECT_EQ(identity.movs.adb, 0.0);
  for (double snr : {20.0, 10.0, 0.0}) {
    // The same noise is reused at all three ratios, so the steps differ in gain alone. The lower
    // limit of 1e-20 avoids a division by zero for silent noise.
    const float g = static_cast<float>(
        std::sqrt(SepMetrics::energy(s) / std::max(SepMetrics::energy(n), 1e-20) * std::pow(10.0, -snr / 10)));
    std::vector<float> t(s.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = s[i] + g * n[i];
    est.push_back(unclipped(Peaq2f::detail({s}, {t}).movs));
  }
  std::printf("  2f sanity: unclipped 20/10/0 dB %.3f/%.3f/%.3f\n", est[0], est[1], est[2]);
  EXPECT_LT(est[1], est[0]);
  EXPECT_LT(est[2], est[1]);
}

// Our own recorded MOVs for four fixed synthetic pairs (six significant digits), from the first
// verified run of
//   ./build/tests/evaluation_tests --gtest_filter='Peaq2f.RecordedFigures'
// which prints the rows it computes when they differ: they catch an unintended change of the model.
TEST(Peaq2f, RecordedFigures) {
  const Harness::Item wide = Harness::orchestralWide(5 * 48000, 48000);
  const Harness::Item film = Harness::dialogueFilm(5 * 48000, 48000);
  const std::vector<float> speech = SepCorpus::speechProxy(5, 6024900, 115);
  const struct {
    const char* name;
    Channels ref, test;
    double amd1, adb;
  } rows[] = {
      {"orchestralWide L vs one-pole 0.3", {wide.l}, {Harness::onePoleLP(wide.l, 0.3f)}, 1.14179, 2.60011},
      {"orchestralWide L/R vs swapped", {wide.l, wide.r}, {wide.r, wide.l}, 39.7876, 3.00117},
      {"dialogueFilm L vs low-pass 6 kHz", {film.l}, {SepMetrics::band(film.l, 0, 6000)}, 5.85375, 2.43919},
      {"speechProxy vs -3 dB + noise", {speech}, {SepMetrics::sum(scaledCopy(speech, 0.70710677f), peaqNoise(4, speech.size(), 0.01f))}, 33.4215, 3.05196},
  };
  for (const auto& r : rows) {
    const Peaq2f::MOVs m = Peaq2f::detail(r.ref, r.test).movs;
    // The tolerance is relative and matches six significant digits: for 1.14179 it is 5.7e-6, just
    // above the 5e-6 that rounding the last digit can hide. New rows therefore need all six
    // digits.
    const bool same = std::fabs(m.avgModDiff1 - r.amd1) <= 5e-6 * std::fabs(r.amd1) &&
                      std::fabs(m.adb - r.adb) <= 5e-6 * std::fabs(r.adb);
    if (!same) std::printf("      {\"%s\", ..., %.6g, %.6g},\n", r.name, m.avgModDiff1, m.adb);
    EXPECT_TRUE(same) << r.name;
  }
}

}  // namespace
