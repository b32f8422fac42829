// Test signals, chirp location, spectra on the grid, rows and the first-generation fit.
#include "measure/MeasureDSP.hpp"

#include <gtest/gtest.h>

#include "measure/TestSampleRate.hpp"

#include <algorithm>
#include <cmath>

#include "measure/XorShift.hpp"

namespace {


// The chirp lasts 0.3 s at any rate: 14400 samples at 48 kHz and 13230 at 44.1 kHz. It starts and
// ends at zero, so playing it causes no click, and a rate of 0 gives an empty signal.
TEST(measure_dsp, CalibrationChirpShape) {
  const auto c = MeasureDSP::calChirp(kFs);
  ASSERT_EQ(c.size(), 14400u);
  float peak = 0;
  for (float v : c) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.08f, 0.002f);
  EXPECT_EQ(c.front(), 0.0f);
  EXPECT_NEAR(c.back(), 0.0f, 1e-7f);
  EXPECT_TRUE(MeasureDSP::calChirp(0).empty());
  EXPECT_EQ(MeasureDSP::calChirp(44100).size(), 13230u);
}

TEST(measure_dsp, XorShiftFirstDrawComesFromTheAdvancedState) {
  MeasureDSP::XorShift a{1}, b{1};
  uint64_t s = 1;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  // The shift keeps 53 bits and the factor is 2^-52, which maps them to 0 ... 2 before 1 is
  // subtracted. Drawing from the old state would give another value.
  EXPECT_FLOAT_EQ(a.bipolar(), static_cast<float>(s >> 11) * 2.220446049250313e-16f - 1.0f);
  // The result is dropped on purpose: the call just advances b, to show that equal seeds stay in
  // step.
  b.bipolar();
  EXPECT_EQ(a.s, b.s);
}

TEST(measure_dsp, XcorrPeakLocatesTemplateAndRefusesShortWindows) {
  const auto chirp = MeasureDSP::calChirp(kFs);
  std::vector<float> rec(60000, 0.0f);
  MeasureDSP::XorShift rng{77};
  for (auto& v : rec) v = 0.002f * rng.bipolar();
  for (std::size_t k = 0; k < chirp.size(); ++k) rec[20000 + k] += chirp[k];
  auto pk = MeasureDSP::xcorrPeak(rec, 10000, 50000, chirp);
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->idx, 20000);
  EXPECT_GT(pk->snr, 8);
  // The level follows from a Hann envelope, whose mean square is 0.375, over a sine of peak 0.08:
  // 0.08 * 0.612 * 0.707 = 0.035. The added noise fits in the tolerance.
  EXPECT_NEAR(pk->rms, 0.08 * std::sqrt(0.375) / std::sqrt(2.0), 0.004);
  // Window clipped to the recording, and windows not longer than template + 16 samples.
  EXPECT_TRUE(MeasureDSP::xcorrPeak(rec, -5000, 999999, chirp));
  // The template has 14400 samples, so 14416 is exactly the refused length and 14417 the first
  // accepted one.
  EXPECT_FALSE(MeasureDSP::xcorrPeak(rec, 0, 14416, chirp));
  EXPECT_TRUE(MeasureDSP::xcorrPeak(rec, 0, 14417, chirp));
  // Clipped to the 60000 samples, this window keeps 1000, too few for the template.
  EXPECT_FALSE(MeasureDSP::xcorrPeak(rec, 59000, 70000, chirp));
}

TEST(measure_dsp, WelchBinsAndShortSlice) {
  std::vector<float> x(4096);
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(std::sin(2 * M_PI * 3000 * n / kFs));
  auto sp = MeasureDSP::welch(x, kFs, 1024);
  ASSERT_EQ(sp.freqs.size(), 513u);
  EXPECT_DOUBLE_EQ(sp.freqs[1], 46.875);
  // Bins are 48000 / 1024 = 46.875 Hz apart, so the 3 kHz tone falls exactly on bin 64.
  EXPECT_EQ(std::max_element(sp.power.begin(), sp.power.end()) - sp.power.begin(), 64);
  // 1000 samples do not fill one segment of 1024. The spectrum keeps its 513 bins, all zero, so
  // callers can index it as usual.
  auto shortSp = MeasureDSP::welch(x.data(), 1000, kFs, 1024);
  EXPECT_EQ(shortSp.power.size(), 513u);
  EXPECT_TRUE(std::all_of(shortSp.power.begin(), shortSp.power.end(), [](double p) { return p == 0; }));
}

TEST(measure_dsp, LogGridAndMedians) {
  EXPECT_TRUE(MeasureDSP::logGrid(50, 16000, 0).empty());
  // A single point has no step to compute, as the spacing divides by the count minus one; the
  // lower end is returned.
  EXPECT_EQ(MeasureDSP::logGrid(50, 16000, 1), std::vector<double>{50});
  const auto g = MeasureDSP::standardGrid();
  ASSERT_EQ(g.size(), 120u);
  EXPECT_DOUBLE_EQ(g.front(), 50);
  EXPECT_NEAR(g.back(), 16000, 1e-9);
  // An empty list gives 0 here, unlike CalAnalysis::median, which returns an empty optional. The
  // inputs are already sorted.
  EXPECT_EQ(MeasureDSP::trueMedian({}), 0);
  EXPECT_EQ(MeasureDSP::trueMedian({1, 2, 9}), 2);
  EXPECT_EQ(MeasureDSP::trueMedian({1, 2, 4, 9}), 3);
}

TEST(measure_dsp, GridResponseAveragesBandsAndInterpolatesEmptyOnes) {
  // Coarse fine spectrum: most low grid bands hold no fine bin.
  std::vector<double> f = {0, 1000, 2000, 3000, 4000}, rec = {1, 1, 10, 10, 10}, ref(5, 1.0);
  const std::vector<double> grid = {500, 2000, 3000};
  auto r = MeasureDSP::gridResponse(f, rec, ref, grid);
  // 500 Hz band [353, 1000) holds no bin: per-bin curve interpolated at 500 Hz (0 dB).
  EXPECT_NEAR(r.resp[0], 0, 1e-9);
  // 2 kHz band [1000, 2449) holds the bins at 1000 and 2000 Hz.
  EXPECT_NEAR(r.resp[1], 10 * std::log10(5.5), 1e-9);
  // A deep bin inside a band shows up in null, not in resp.
  std::vector<double> rec2 = {1, 1, 10, 1e-6, 10};
  auto r2 = MeasureDSP::gridResponse(f, rec2, ref, {3000});
  EXPECT_NEAR(r2.null[0], -60, 1e-6);
  // The band holds the bins at 3000 and 4000 Hz, with powers 1e-6 and 10. Their mean of 5 hides
  // the deep bin, which is why the minimum is reported separately.
  EXPECT_NEAR(r2.resp[0], 10 * std::log10(5.0), 1e-6);
}

TEST(measure_dsp, PeakingRowMatchesReferenceAndMagnitude) {
  const auto row = MeasureDSP::peakingRow(48000, 1000, 5, 1.1);
  // A row holds b0, b1, b2, a0, a1, a2, scaled so that a0 is 1. In a peaking section b1 equals a1.
  const std::vector<double> want = {1.0331516925891728, -1.8984262901052595, 0.8816560431377306, 1,
                                    -1.8984262901052595, 0.9148077357269034};
  ASSERT_EQ(row.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(row[i], want[i], 1e-15);
  EXPECT_NEAR(MeasureDSP::rowMagnitudeDB(row, 1000, 48000), 5, 1e-9);
  EXPECT_NEAR(MeasureDSP::rowMagnitudeDB(row, 20, 48000), 0, 0.01);
  EXPECT_EQ(MeasureDSP::rowsMagnitudeDB({}, 1000, 48000), 0);
  EXPECT_EQ(MeasureDSP::rowMagnitudeDB({1, 0, 0}, 1000, 48000), 0) << "short rows count as flat";
}

TEST(measure_dsp, FirstFitCutsAPeakButNeverBoostsANull) {
  const auto grid = MeasureDSP::standardGrid();
  // A dip at 3 kHz that is a deep null in the fine spectrum, and a peak at 300 Hz.
  const auto dip = MeasureDSP::peakingRow(48000, 3000, -8, 3);
  const auto bump = MeasureDSP::peakingRow(48000, 300, 6, 2);
  std::vector<double> resp(grid.size()), null(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    resp[i] = MeasureDSP::rowMagnitudeDB(dip, grid[i], 48000) + MeasureDSP::rowMagnitudeDB(bump, grid[i], 48000);
    // Within 400 Hz of the dip the fine curve lies 25 dB below the smoothed one, which marks a
    // null. Elsewhere both agree, so the peak at 300 Hz stays open to correction.
    null[i] = std::fabs(grid[i] - 3000) < 400 ? resp[i] - 25 : resp[i];
  }
  const auto rows = MeasureDSP::fitCorrection(grid, resp, 48000, 100, 14000, null);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(MeasureDSP::rowsMagnitudeDB(rows, 300, 48000), -4);
  // The 8 dB dip would otherwise call for a boost here.
  EXPECT_LT(MeasureDSP::rowsMagnitudeDB(rows, 3000, 48000), 1.0);
  for (double f : grid) EXPECT_LT(MeasureDSP::rowsMagnitudeDB(rows, f, 48000), 4.3);
  EXPECT_TRUE(MeasureDSP::fitCorrection(grid, std::vector<double>(grid.size(), 0.0), 48000, 100,
                                        14000, std::vector<double>(grid.size(), 0.0))
                  .empty());
}

TEST(measure_dsp, StimuliLengthsAndLevels) {
  EXPECT_TRUE(MeasureDSP::agcProbeStimulus(kFs, 0).empty());
  const auto agc = MeasureDSP::agcProbeStimulus(kFs, 2);
  ASSERT_EQ(agc.size(), 96000u);
  EXPECT_EQ(agc, MeasureDSP::agcProbeStimulus(kFs, 2)) << "deterministic";
  const auto bed = MeasureDSP::lfNoiseBed(kFs, 2);
  ASSERT_EQ(bed.size(), 96000u);
  EXPECT_EQ(bed.front(), 0.0f);
  double s = 0;
  // Leaves out 960 samples, 20 ms, at each end so that the fades do not lower the RMS. The divisor
  // below removes the same 1920 samples.
  for (std::size_t i = 960; i + 960 < bed.size(); ++i) s += static_cast<double>(bed[i]) * bed[i];
  EXPECT_NEAR(std::sqrt(s / (bed.size() - 1920)), 0.056567997, 0.003);
  EXPECT_EQ(MeasureDSP::tuneSweep(kFs).size(), 196608u);
}

TEST(measure_dsp, FastConvolveIsFullLength) {
  // Convolving with {0, 1} delays by one sample: 3 + 2 - 1 = 4 values, 0, 1, 2, 3. The last one
  // shows that the tail is kept.
  auto c = MeasureDSP::fastConvolve({1, 2, 3}, {0, 1});
  ASSERT_EQ(c.size(), 4u);
  EXPECT_NEAR(c[0], 0, 1e-6);
  EXPECT_NEAR(c[1], 1, 1e-6);
  EXPECT_NEAR(c[3], 3, 1e-6);
  EXPECT_TRUE(MeasureDSP::fastConvolve({}, {1}).empty());
}

}  // namespace
