// The diffuse instrument's conservation section: the bus identity the gate asserts, the line
// order of the report's form, and the exact deviation split.
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/TextChecks.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

// The short form gives one line per programme, and measured counts both of them. The same -60
// bound is applied to worst here and in the full form, so the full run is held to no looser limit.
TEST(DiffuseEval, ConservationQuick) {
  const DiffuseEval::Cons c = DiffuseEval::conservation(false);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.measured, 2);
  EXPECT_LE(c.worst, -60.0);
  EXPECT_TRUE(startsWith(c.lines[0], "uncorrelated noise (R5, sep 1, from the bus's first complete hop + 0.2 s): "));
  EXPECT_TRUE(startsWith(c.lines[1], "dlg (R5, sep 1, "));
}

TEST(DiffuseEval, ConservationFull) {
  const DiffuseEval::Cons c = DiffuseEval::conservation(true);
  const std::vector<std::string> prefixes = {
      "uncorrelated noise (R5, sep 1, ",
      "  the split per band, L (uncorrelated noise; ",
      "  the decorrelated feed against the raw D per lane (uncorrelated noise; ",
      "  per band, L (uncorrelated noise): 50 ",
      "  the separation law on D (uncorrelated noise; ",
      "dlg (R5, sep 1, ",
      "  the split per band, L (dlg; ",
      "  the decorrelated feed against the raw D per lane (dlg; ",
      "  per band, L (dlg): 50 ",
      "  the separation law on D (dlg; ",
      "spsc (R5, sep 1, ",
      "pan + ambience −10 dB (R5, sep 1, ",
      "delivered lanes, with against without (uncorrelated noise, sep 1.0; ",
      "delivered lanes, with against without (uncorrelated noise, sep 0.5; ",
      "delivered lanes, with against without (dlg, sep 1.0; ",
      "delivered lanes, with against without (dlg, sep 0.5; "};
  // Fatal on purpose, because the loop and the fixed indices below would read past the end of a
  // shorter result.
  ASSERT_EQ(c.lines.size(), prefixes.size());
  for (size_t i = 0; i < prefixes.size(); ++i) EXPECT_TRUE(startsWith(c.lines[i], prefixes[i])) << c.lines[i];
  EXPECT_EQ(c.measured, 4);
  EXPECT_LE(c.worst, -60.0);
  // At s = 0 both laws leave D itself.
  EXPECT_NE(c.lines[4].find("): s 0.00: gD (built) broadband +0.00 dB, bands +0.00 / +0.00 / +0.00 | linear s (not "
                            "built) broadband +0.00 dB, bands +0.00 / +0.00 / +0.00; s 0.25: "),
            std::string::npos)
      << c.lines[4];
  // R5's four engaged front lanes; the centre plays no D.
  for (const char* item : {"L#0 on DL", "L2#0 on DL", "R2#0 on DR", "R#0 on DR"}) {
    EXPECT_NE(c.lines[2].find(item), std::string::npos) << item;
  }
  EXPECT_EQ(c.lines[2].find("C#0"), std::string::npos);
  // The centre lane carries no step-5 processing.
  EXPECT_NE(c.lines[12].find("; C broadband +0.00 dB, bands +0.00 / +0.00 / +0.00; "), std::string::npos)
      << c.lines[12];
}

// The seed alone fixes the sequence and gain only scales it, so a repeated call gives the same
// samples while different seeds give the different signals the split needs.
std::vector<float> noiseOf(uint64_t seed, size_t n, float gain) {
  XorShift g(seed);
  std::vector<float> x(n);
  for (float& v : x) v = gain * g.bipolar();
  return x;
}

// Both signals share the rebuilt part and differ only in d against hd. The energy change is
// therefore (|hd|² - |d|²) + 2·rebuilt·(hd - d): the first term is what rip holds, the second, the
// cross term, is crs. The test checks that the two add up to the whole change, per band and
// broadband, as percentages of the input energy.
TEST(DiffuseEval, ConservationSplit) {
  const size_t n = 24000;
  const std::vector<float> rebuilt = noiseOf(1, n, 0.3f);
  const std::vector<float> d = noiseOf(2, n, 0.1f);
  const std::vector<float> hd = noiseOf(3, n, 0.12f);
  const std::vector<float> in = DiffuseEval::plus(rebuilt, d);
  const std::vector<float> out = DiffuseEval::plus(rebuilt, hd);
  const DiffuseEval::ConsSplit s = DiffuseEval::consSplit(d, hd, in, out);
  const std::vector<double> ein = DiffuseEval::bandEnergy(in, DiffuseEval::wide());
  const std::vector<double> eout = DiffuseEval::bandEnergy(out, DiffuseEval::wide());
  ASSERT_EQ(s.rip.size(), DiffuseEval::wide().size());
  ASSERT_EQ(s.crs.size(), s.rip.size());
  for (size_t b = 0; b < s.rip.size(); ++b) {
    const double delivered = 100.0 * (eout[b] - ein[b]) / std::max(ein[b], 1e-30);
    // The tolerance is 1e-9 up to a 1 % change and grows in proportion above it, so a change of
    // 250 % is allowed 2.5e-7.
    EXPECT_NEAR(s.rip[b] + s.crs[b], delivered, 1e-9 * std::max(1.0, std::fabs(delivered))) << b;
  }
  const double eIn = SepMetrics::energy(in), eOut = SepMetrics::energy(out);
  EXPECT_NEAR(s.ripB + s.crsB, 100.0 * (eOut - eIn) / eIn, 1e-9);
  // Checking ripB on its own matters, since the sum above would still hold if energy moved from
  // one term to the other.
  const double ripple = 100.0 * (SepMetrics::energy(hd) - SepMetrics::energy(d)) / eIn;
  EXPECT_NEAR(s.ripB, ripple, 1e-9);

  // A silent input: the bands are floored, the broadband figures are not.
  const std::vector<float> silent(n, 0.0f);
  // Only the denominator matters here: silent has zero energy, while d, hd and out are still
  // noise.
  const DiffuseEval::ConsSplit z = DiffuseEval::consSplit(d, hd, silent, out);
  for (size_t b = 0; b < z.rip.size(); ++b) EXPECT_TRUE(std::isfinite(z.rip[b]) && std::isfinite(z.crs[b])) << b;
  // The broadband division by zero energy yields an infinity or a NaN, and isfinite is false for
  // both.
  EXPECT_FALSE(std::isfinite(z.ripB));
  EXPECT_FALSE(std::isfinite(z.crsB));
}

}  // namespace
