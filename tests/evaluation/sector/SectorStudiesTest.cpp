/*
 * Exercises the sector studies on seeded noise and hand-made numbers: composition gains, pan
 * identity, the decorrelation cases, left/right mirroring, region splits and band agreement. Most
 * tests call a study for its figures and then its text function for the printed rows, so figures
 * and layout are pinned together. Edge inputs run beside the normal ones: silent channels, empty
 * angle lists, signals too short to give bands, and infinite or NaN residuals. Tests share no
 * state; signals are rebuilt from fixed lengths and seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/sector/SectorEval.hpp"
#include "render/ExtractionSelfTest.hpp"

namespace {

using namespace SectorEval;

// Two calls with different seeds serve as independent left and right channels; the length is
// narrowed to int on the way.
Signal noise(size_t n, uint64_t seed) { return ExtractionSelfTest::noise(int(n), seed, 0.1f); }

TEST(SectorEval, C2MonoHandValuesAreTheGains) {
  const Signal src = noise(72000, 77);
  const C2 c = c2Lanes(src, 0.0, 1.0);
  // About 0.7071, the gain of a centred source in each channel. The {L,R} hand values must equal
  // it exactly, while the measured gain gets a tolerance of 0.05.
  const double g = std::sqrt(0.5);
  ASSERT_EQ(c.lr.size(), 2u);
  ASSERT_EQ(c.lrc.size(), 3u);
  for (const C2Lane& l : c.lr) {
    for (double h : {l.handB, l.handLF, l.handHF, l.handLF31, l.handHF31}) EXPECT_EQ(h, g) << l.name;
    EXPECT_NEAR(l.today.gain, g, 0.05) << l.name;
  }
  EXPECT_EQ(c.lrc[1].name, "C");
  // Mono: h0 = 1, so composition B puts all of M in C and nothing in L and R.
  EXPECT_NEAR(c.lrc[0].handB, 0.0, 1e-12);
  // The centre carries both channel gains added together, 2 x 0.7071 = 1.414.
  EXPECT_NEAR(c.lrc[1].handB, 2 * g, 1e-12);
  EXPECT_EQ(lanesText(c.lr).substr(0, 2), "L ");

  const std::vector<std::string> lines = c2Lines(src, "noise", {0.0}, {1.0});
  // One PI and one separation: two {L,R} lanes, three lanes with C and the closing bus feed line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("       noise PI 0.00 \u03b8  -0.0\u00b0 sep 1.0   {L,R} L  today "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" [  ]  today B31 on "), std::string::npos) << lines[0];  // handLF == handHF
  EXPECT_NE(lines[5].find("bus feed energy re input"), std::string::npos);
  EXPECT_TRUE(c2Lines(src, "noise", {}, {1.0}).empty());
}

TEST(SectorEval, IdentityHardLeftHasSilentRight) {
  const Signal src = noise(72000, 78);
  const std::vector<IdRow> rows = identity(src, {45, 0});
  ASSERT_EQ(rows.size(), 2u);
  // A silent channel has no level ratio, so it is NaN and the row text says "silent" in place of a
  // number.
  EXPECT_TRUE(std::isnan(rows[0].rDB));
  EXPECT_LE(std::fabs(rows[0].lDB), 0.01);
  EXPECT_NE(idRowText(rows[0]).find("/R silent dB"), std::string::npos) << idRowText(rows[0]);
  EXPECT_EQ(idRowText(rows[0]).rfind("+45\u00b0 ", 0), 0u);
  // R is silent: its residual is measured against the total input, not its own (zero) energy.
  EXPECT_TRUE(rows[0].rErr <= -60 || rows[0].rErr == -std::numeric_limits<double>::infinity());
  EXPECT_NEAR(rows[1].theta, 0.0, 1e-9);
  EXPECT_LE(std::fabs(rows[1].lDB), 0.01);
  EXPECT_LE(std::fabs(rows[1].rDB), 0.01);
  EXPECT_TRUE(identity(src, {}).empty());
  const auto [gL, gR] = panGains(-45);
  // cos(90°) in double precision is 6.1e-17, not zero, and survives the conversion to float. Hard
  // right therefore leaves a trace in the left channel, whereas +45° above gives an exactly silent
  // right.
  EXPECT_EQ(gL, 6.123234e-17f);
  EXPECT_EQ(gR, 1.0f);
}

TEST(SectorEval, DCasesNamesAndLines) {
  const std::vector<DCase> cases = dCases(4);
  const std::vector<std::string> names = {"polarity-inverted noise (R = \u2212L)",
                                          "noise, R delayed 0.25 ms (12 smp)",
                                          "noise, R delayed 0.50 ms (24 smp)",
                                          "noise, R delayed 1.00 ms (48 smp)",
                                          "uncorrelated noise",
                                          "hard-left noise (R = 0)",
                                          "hard-left + R uncorrelated at \u221220 dB",
                                          "hard-right, corpus law (gains 6.1e-17 / 1)",
                                          "mono noise (L = R)"};
  ASSERT_EQ(cases.size(), names.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].name, names[i]);
    // 4 s at 48 kHz is 192000 samples; the same rate turns the 0.25 ms of the second case into 12
    // samples.
    EXPECT_EQ(cases[i].l.size(), 192000u);
    EXPECT_EQ(cases[i].r.size(), 192000u);
  }
  // The delayed right channel is the first case's left noise, scaled by 0.7071 and moved by 24
  // samples, so these cases share one noise.
  EXPECT_EQ(cases[2].r[24], 0.70710677f * cases[0].l[0]);

  // The rows: names padded to 42 characters; a hard-left's R-side lanes print −∞.
  const std::vector<DCase> two = {dCases(1.5)[0], dCases(1.5)[5]};
  const std::vector<std::string> lines = dLines(two);
  // One heading and one row for each case.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 8), "   case ");
  EXPECT_EQ(lines[1].rfind("   polarity-inverted noise (R = \u2212L)      ", 0), 0u) << lines[1];
  EXPECT_NE(lines[2].find("   hard-left noise (R = 0)                    "), std::string::npos) << lines[2];
}

TEST(SectorEval, MirrorPairsAndFloor) {
  MCase silent{"silence", "silence", Signal(60000, 0.0f), Signal(60000, 0.0f), kFrom};
  const MPair m = mirrorPair(silent, probeOpts());
  EXPECT_EQ(m.worstDB, 0.0);
  EXPECT_EQ(m.nonFinite, 0);

  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> a = {-10, -20, -30, -40, -50, -200, -101};
  std::vector<double> b = {-50.5, -40, -30, -20, -10, -150, -200};
  // Lanes are paired in reverse: a[4] = -50 meets b[0] = -50.5, which gives the 0.5. a[6] = -101
  // meets b[5] = -150, but that gap of 49 is ignored because both are under -100.
  EXPECT_DOUBLE_EQ(mirrorWorst(a, b), 0.5);  // S-2 against S+2; the DL/DR pairs sit below -100
  b[2] = -inf;
  EXPECT_EQ(mirrorWorst(a, b), inf);
  // NaN compares false with everything and could slip through a running maximum, so it has to come
  // out as infinity.
  b[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(mirrorWorst(a, b), inf);

  const std::vector<MCase> cases = mirrorCases(1.5, std::nullopt);
  ASSERT_EQ(cases.size(), 11u);
  EXPECT_EQ(cases[3].name, "uncorrelated noise");
  EXPECT_EQ(cases[7].mirror, "R = X, L = \u22120.2X");
  EXPECT_EQ(cases[8].name, "level+delay pan PI +0.50, R delayed 0.50 ms");
  EXPECT_EQ(cases[9].mirror, "PI \u22120.75, L delayed");
  EXPECT_EQ(cases[10].name, "hard-left (gains 1 / 6.1e-17) after 0.6 s of R delayed 0.5 ms");
  // 0.6 s is 28800 samples, or 112.5 hops of 256; the switch falls on the whole hop below, 112 x
  // 256 = 28672.
  EXPECT_EQ(cases[10].from, 28672 + kFrom);
  // Passing a signal adds three cases to the eleven built-in ones.
  EXPECT_EQ(mirrorCases(1.5, Signal(72000, 0.1f)).size(), 14u);

  const std::vector<MLevel> lv = mirrorLevel(noise(72000, 79), {15});
  ASSERT_EQ(lv.size(), 1u);
  EXPECT_LE(lv[0].rel, 1e-6);
  EXPECT_EQ(lv[0].nonFinite, 0);
}

TEST(SectorEval, SplitLinesHeaderOnceAfterNoBands) {
  // 100 hops are too few to give bands and 200 are enough, so the short case has to come first to
  // show that the headings wait for a case with bands.
  const Signal shortL = noise(256 * 100, 80), shortR = noise(256 * 100, 81);
  const Signal l = noise(256 * 200, 82), r = noise(256 * 200, 83);
  const std::vector<std::string> lines =
      splitLines({{"short", shortL, shortR}, {"long", l, r}, {"long again", l, r}});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "   short: no bands");
  EXPECT_EQ(lines[1].rfind("   regions: A = bins 0\u2013", 0), 0u);
  EXPECT_EQ(lines[2].substr(0, 8), "   case ");
  // Three spaces of indent, then the name padded to 40 columns.
  EXPECT_EQ(lines[3].substr(0, 3 + 40), "   long                                    ");
  EXPECT_EQ(lines[4].substr(0, 13), "   long again");

  const DSplit s = dSplit(run(l, r, probeOpts(true)));
  ASSERT_EQ(s.inShare.size(), 3u);
  EXPECT_NEAR(s.inShare[0] + s.inShare[1] + s.inShare[2], 1.0, 1e-9);
  EXPECT_EQ(s.lo[0], 0);
  // The three regions start at bin 0, and the last upper bound is the bin count itself, one past
  // the last bin.
  EXPECT_EQ(s.hi[2], ExtractionBus::kBins);
}

TEST(SectorEval, AgreementNeedsMoreThan186Hops) {
  // Exactly 186 hops is still too short: the figures are NaN and the band count is 0.
  const Agree a = agreement("edge", noise(256 * 186, 84), noise(256 * 186, 85));
  for (double v : {a.dFrac, a.diffuse, a.gated, a.c, a.bandCorr}) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(a.bands, 0);
  const Agree b = agreement("uncorrelated", noise(256 * 300, 84), noise(256 * 300, 85));
  EXPECT_GT(b.bands, 30);
  EXPECT_GT(b.dFrac, 0.5);
  EXPECT_GT(b.diffuse, 0.5);
}

}  // namespace

namespace {

TEST(SectorEval, ConservationGateCountsNaNAsFailure) {
  // -400 lies below the finite residuals folded here, so the first of them replaces it.
  double wl = -400, wr = -400;
  SectorEval::foldResidual(wl, -90);
  SectorEval::foldResidual(wl, -std::numeric_limits<double>::infinity());
  SectorEval::foldResidual(wr, -75);
  // The infinitely small residual folded after -90 does not lower the worst value.
  EXPECT_EQ(wl, -90);
  EXPECT_EQ(SectorEval::conservationFailure(wl, wr), "");
  SectorEval::foldResidual(wr, std::numeric_limits<double>::quiet_NaN());
  SectorEval::foldResidual(wr, -80);  // a later finite residual does not hide it
  EXPECT_EQ(SectorEval::conservationFailure(wl, wr), "conservation worst L -90.0 / R inf dB > \u221260");
}

}  // namespace
