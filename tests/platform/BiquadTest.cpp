/*
 * Checks the biquad filter designs and the code that runs them. Gains are read with the library's
 * magnitude function at chosen frequencies, while a local complex response serves the crossover
 * test, where phase decides how the two halves add. Stability is judged from the pole radius, and
 * unusable design arguments must still give finite coefficients. The running filter is compared
 * with a difference equation in double precision, then block processing with sample-by-sample
 * processing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "platform/dsp/Biquad.hpp"

namespace {

constexpr double kFs = 48000.0;

// Converts hertz to radians per sample: 1000 Hz at 48 kHz gives 2π/48, about 0.1309.
double w(double f) { return 2.0 * M_PI * f / kFs; }
double db(double mag) { return 20.0 * std::log10(mag); }

// Evaluates the transfer function on the unit circle, with z1 standing for one sample of delay.
// The leading denominator coefficient is taken as 1, as the five stored coefficients imply.
std::complex<double> response(const BiquadCoeffs& c, double f) {
  const std::complex<double> z1 = std::polar(1.0, -w(f));
  return (double(c.b0) + double(c.b1) * z1 + double(c.b2) * z1 * z1) /
         (1.0 + double(c.a1) * z1 + double(c.a2) * z1 * z1);
}

// The room-correction test section: a +6 dB peak at 1 kHz.
const BiquadCoeffs kRoomSection{1.0439531f, -1.8953208f, 0.8677223f, -1.8953208f, 0.9116754f};

}  // namespace

TEST(dspkitBiquad, MagnitudeOfTheRoomSection) {
  // The two angles are 1000 Hz and 300 Hz at 48 kHz: the peak itself and a point on its lower
  // skirt.
  EXPECT_NEAR(db(biquadMagnitude(kRoomSection, 0.1308996938995747)), 6.0, 0.05);
  EXPECT_NEAR(db(biquadMagnitude(kRoomSection, 0.039269908169872414)), 0.62, 0.05);
  // At zero frequency the gain is (b0 + b1 + b2) / (1 + a1 + a2), here 0.0163546 / 0.0163546 = 1.
  EXPECT_NEAR(biquadMagnitude(kRoomSection, 0.0), 1.0, 1e-4);  // flat far from the peak
  EXPECT_DOUBLE_EQ(biquadMagnitude(BiquadDesign::identity(), 1.234), 1.0);
}

TEST(dspkitBiquad, DesignsHaveTheirGainsWhereTheyShould) {
  using namespace BiquadDesign;
  struct Case {
    const char* name;
    BiquadCoeffs c;
    double f;
    double wantDB;
  };
  // A shelf reaches half its decibel gain at its corner, so +4 dB reads 2 there. The passes at
  // default Q read 1/√2, which is -3.0103 dB.
  const Case cases[] = {
      {"peak +6 at 1k", peaking(kFs, 1000, 6, 1.2), 1000, 6.0},
      {"peak -1.7 at 3k", peaking(kFs, 3000, -1.7, 1.2), 3000, -1.7},
      {"peak far below", peaking(kFs, 3000, -1.7, 1.2), 20, 0.0},
      {"low shelf +4 at DC", lowShelf(kFs, 120, 4), 5, 4.0},
      {"low shelf mid-gain at f0", lowShelf(kFs, 120, 4), 120, 2.0},
      {"low shelf top", lowShelf(kFs, 120, 4), 20000, 0.0},
      {"high shelf -2 at top", highShelf(kFs, 2500, -2, 0.9), 23000, -2.0},
      {"high shelf mid-gain at f0", highShelf(kFs, 2500, -2, 0.9), 2500, -1.0},
      {"high shelf bottom", highShelf(kFs, 2500, -2, 0.9), 10, 0.0},
      {"low pass -3 at f0", lowPass(kFs, 140), 140, -3.0103},
      {"low pass passband", lowPass(kFs, 140), 10, 0.0},
      {"high pass -3 at f0", highPass(kFs, 80), 80, -3.0103},
      {"high pass passband", highPass(kFs, 80), 15000, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(db(biquadMagnitude(c.c, w(c.f))), c.wantDB, 0.02) << c.name;
  // 1400 Hz is a decade above the corner, where a second-order slope has lost about 40 dB.
  EXPECT_LT(db(biquadMagnitude(lowPass(kFs, 140), w(1400))), -39.0);  // 12 dB per octave
}

// Each half is two cascaded sections, so their responses multiply: -3.01 dB twice gives -6.02 dB,
// an amplitude of one half. Two halves in phase then add to 1.
TEST(dspkitBiquad, LinkwitzRileyHalvesSumToFlat) {
  const auto lo = BiquadDesign::linkwitzRileyLowPass(kFs, 140);
  const auto hi = BiquadDesign::linkwitzRileyHighPass(kFs, 140);
  EXPECT_NEAR(db(std::abs(response(lo[0], 140) * response(lo[1], 140))), -6.02, 0.02);
  EXPECT_NEAR(db(std::abs(response(hi[0], 140) * response(hi[1], 140))), -6.02, 0.02);
  for (double f = 20; f < 20000; f *= 1.1) {
    // The halves must be added as complex numbers; adding their magnitudes would hide any phase
    // cancellation.
    const auto sum = response(lo[0], f) * response(lo[1], f) + response(hi[0], f) * response(hi[1], f);
    ASSERT_NEAR(db(std::abs(sum)), 0.0, 0.01) << f;
  }
}

namespace {

// Largest pole radius: the roots of z^2 + a1 z + a2.
double poleRadius(const BiquadCoeffs& c) {
  // The complex square root keeps a negative discriminant from giving NaN. The room section has
  // one, so its poles are a conjugate pair of radius √0.9117, about 0.955.
  const std::complex<double> d = std::sqrt(std::complex<double>(double(c.a1) * c.a1 - 4.0 * c.a2));
  return std::max(std::abs((-double(c.a1) + d) / 2.0), std::abs((-double(c.a1) - d) / 2.0));
}

bool finite(const BiquadCoeffs& c) {
  return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
         std::isfinite(c.a2);
}

}  // namespace

TEST(dspkitBiquad, DesignsAreStableOverTheAudioRangeAndFiniteOutsideIt) {
  using namespace BiquadDesign;
  for (double f : {20.0, 80.0, 1000.0, 12000.0, 20000.0}) {
    for (double q : {0.3, kButterworthQ, 4.0, 10.0}) {
      // The shelves get q / 10 as their last argument, so it runs from 0.03 to 1.
      for (const BiquadCoeffs& c : {lowPass(kFs, f, q), highPass(kFs, f, q), peaking(kFs, f, 12, q),
                                    peaking(kFs, f, -12, q), lowShelf(kFs, f, 12, q / 10),
                                    highShelf(kFs, f, -12, q / 10)}) {
        ASSERT_LT(poleRadius(c), 1.0) << f << " " << q;
      }
    }
  }
  // Zero, negative, NaN and infinite arguments, and a corner above the 24 kHz Nyquist limit. Only
  // finiteness is required here, not a particular response.
  for (const BiquadCoeffs& c : {lowPass(kFs, 0, 0), highPass(kFs, 30000, -1), peaking(kFs, NAN, 6, NAN),
                                lowShelf(kFs, -5, 12, -1), highShelf(kFs, 1e9, NAN, 5),
                                peaking(kFs, 1000, INFINITY, 1)}) {
    EXPECT_TRUE(finite(c)) << c.b0 << " " << c.b1 << " " << c.b2 << " " << c.a1 << " " << c.a2;
  }
}

TEST(dspkitBiquad, StateRunsTheTransposedDirectForm) {
  // Against the direct-form difference equation in double precision: same filter, tiny error.
  const BiquadCoeffs c = BiquadDesign::peaking(kFs, 1000, 6, 1.0);
  BiquadState s;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, worst = 0;
  for (int i = 0; i < 4800; ++i) {
    // The one-sample spike at index 100 adds a transient to the steady tone.
    const float x = float(0.5 * std::sin(2 * M_PI * 997 * i / kFs) + (i == 100 ? 0.5 : 0.0));
    const double ref = c.b0 * double(x) + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    // The older history value is overwritten first; the other order would lose it.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = ref;
    worst = std::max(worst, std::fabs(double(s.process(c, x)) - ref));
  }
  EXPECT_LT(worst, 1e-4);

  std::vector<float> block(64, 0.0f);
  block[0] = 1.0f;
  BiquadState a, b;
  a.processBlock(c, block.data(), 64);
  // Exact equality: a block must give the same bits as single steps from an equally fresh state.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[size_t(i)], b.process(c, i == 0 ? 1.0f : 0.0f)) << i;
  a.reset();
  EXPECT_EQ(a.z1, 0.0f);
  EXPECT_EQ(a.z2, 0.0f);
}
