/*
 * Feeds a two-state clock filter with simulated readings and checks its estimates and covariances.
 * The state is a phase in ms and a drift in ms per second: predict moves it forward in time, then
 * updatePhase or updateFreq corrects it. updatePhase returns whether it accepted the reading, and
 * bigCount carries a refused large jump over to the next call, so the order of calls matters.
 */
#include "measure/ClockKF.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "measure/XorShift.hpp"

namespace {

// A variance of 25 is a 5 ms deviation, loose enough for the first readings to be accepted.
ClockKF fresh() {
  ClockKF kf;
  kf.phase = 0;
  kf.freq = 0;
  kf.pPP = 25;
  kf.pPF = 0;
  kf.pFF = 0.01;
  return kf;
}

// 60 ppm drift from 2 ms, readings every 8 s with 0.3 ms noise; then a +30 ms outlier and a
// real +40 ms step.
TEST(clock_kf, ConvergesRefusesOutlierAndFollowsConfirmedStep) {
  ClockKF kf = fresh();
  MeasureDSP::XorShift rng{0xD1CE001122334455ULL};
  double truth = 2;
  for (int i = 0; i < 20; ++i) {
    kf.predict(8, 0);
    // 60 ppm is 0.06 ms per second, or 0.48 ms in 8 s.
    truth += 0.48;
    EXPECT_TRUE(kf.updatePhase(truth + 0.3 * rng.bipolarDouble(), 0.09));
  }
  EXPECT_LT(std::fabs(kf.phase - truth), 0.15);
  EXPECT_LT(std::fabs(kf.freq - 0.06), 0.015);

  const double before = kf.phase;
  EXPECT_FALSE(kf.updatePhase(truth + 30, 0.09));
  EXPECT_LT(std::fabs(kf.phase - before), 0.01);
  EXPECT_EQ(kf.bigCount, 1);

  kf.predict(8, 0);
  const double truth2 = truth + 40 + 0.48;
  const double d21 = 0.3 * rng.bipolarDouble();
  // Pins the 21st draw, so a changed generator fails here and not in the tolerances below.
  EXPECT_NEAR(d21, 0.06252946612504726, 1e-12);
  EXPECT_FALSE(kf.updatePhase(truth2 + d21, 0.09)) << "the first reading after a step is held";
  kf.predict(8, 0);
  const double truth3 = truth2 + 0.48;
  const double d22 = 0.3 * rng.bipolarDouble();
  EXPECT_NEAR(d22, -0.14693657251369663, 1e-12);
  EXPECT_TRUE(kf.updatePhase(truth3 + d22, 0.09)) << "a confirming second reading jumps";
  EXPECT_LT(std::fabs(kf.phase - truth3), 1);
  // The jump moves phase alone. Read as drift, 40 ms in 8 s would be 5 ms per second.
  EXPECT_LT(std::fabs(kf.freq - 0.06), 0.02);
  EXPECT_EQ(kf.pPP, 25);
  EXPECT_EQ(kf.bigCount, 0);
}

TEST(clock_kf, PredictAppliesDriftAndCorrection) {
  ClockKF kf = fresh();
  kf.freq = 0.1;
  kf.predict(10, 0.5);
  // 0 + 0.1 * 10 - 0.5 = 0.5: the correction is subtracted.
  EXPECT_DOUBLE_EQ(kf.phase, 0.5);
  EXPECT_DOUBLE_EQ(kf.pPP, 25 + 0.025 + 100 * 0.01);
  EXPECT_DOUBLE_EQ(kf.pPF, 0.1);
  EXPECT_DOUBLE_EQ(kf.pFF, 0.01 + 9e-5);
}

TEST(clock_kf, FrequencyReadingPullsFrequency) {
  ClockKF kf = fresh();
  kf.updateFreq(0.05, 0.0001);
  // The gain is 0.01 / (0.01 + 0.0001) = 0.99, giving 0.0495.
  EXPECT_NEAR(kf.freq, 0.05, 0.001);
  EXPECT_LT(kf.pFF, 0.001);
  EXPECT_DOUBLE_EQ(kf.phase, 0) << "no phase/frequency correlation yet";
}

}  // namespace
