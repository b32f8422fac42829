// The separation checks' measures, stimuli, verdict and detail texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/harness/audio/HarnessChecksSeparation.hpp"
#include "diagnostics/rendercore/HarnessRender.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"

namespace {

using HarnessChecks::MixtureFigures;

// Figures that pass every guard with some margin.
MixtureFigures passing() {
  MixtureFigures f;
  f.sel = {1.0, 1.2, 1.5};
  f.dkurt = {0.1, 0.2, 0.3};
  f.chain = {-10.0, -11.0, -12.0};
  f.pred = {-10.1, -11.2, -12.3};
  f.diff = {0.1, 0.2, 0.3};
  f.sylSel = 2.0;
  f.sylSel0 = 2.5;
  f.sepPasses = 8.0;
  f.idC = f.idL = f.idSyl = -90.0;
  f.idIn = -5.0;
  f.shadowAttack = 40.0;
  f.busAttack = 300.0;
  f.aligned = true;
  return f;
}

}  // namespace

// Levels floor at -160 dB (mean square in single precision), energies sum [24 000, w) in double
// clamped to the array, ratios floor both sides at 1e-30, times print whole or "never".
TEST(HarnessSeparationChecks, Measures) {
  EXPECT_DOUBLE_EQ(HarnessChecks::laneLevel({}), -160.0);
  EXPECT_DOUBLE_EQ(HarnessChecks::laneLevel(std::vector<float>(100, 0.0f)), -160.0);
  EXPECT_NEAR(HarnessChecks::laneLevel(std::vector<float>(1000, 0.1f)), -20.0, 1e-3);  // summed in single precision

  std::vector<float> x(30000, 0.0f);
  for (size_t i = 0; i < x.size(); ++i) x[i] = i < 24000 ? 5.0f : 2.0f;
  EXPECT_DOUBLE_EQ(HarnessChecks::windowEnergy(x, 24000), 0.0);
  EXPECT_DOUBLE_EQ(HarnessChecks::windowEnergy(x, 24010), 40.0);
  EXPECT_DOUBLE_EQ(HarnessChecks::windowEnergy(x, 99999), 6000 * 4.0);

  EXPECT_NEAR(HarnessChecks::ratioDB(100.0, 1.0), 20.0, 1e-12);
  EXPECT_NEAR(HarnessChecks::ratioDB(0.0, 1.0), -300.0, 1e-9);
  EXPECT_NEAR(HarnessChecks::ratioDB(0.0, 0.0), 0.0, 1e-12);

  EXPECT_EQ(HarnessChecks::msText(std::nullopt), "never");
  EXPECT_EQ(HarnessChecks::msText(42.6), "43");
  EXPECT_EQ(HarnessChecks::msText(0.0), "0");
}

// The mixtures are the voice plus each side; the syllabic voice is silent on the negative
// half-waves of its 3 Hz envelope; the attack stimulus is the bed with the vocal from sample
// 96 000 on in both channels.
TEST(HarnessSeparationChecks, Stimuli) {
  const HarnessChecks::WhiteSet w = HarnessChecks::whiteSet(2000);
  ASSERT_EQ(w.v.size(), 2000u);
  for (size_t i = 0; i < 2000; ++i) {
    EXPECT_EQ(w.mixL[i], w.v[i] + w.sL[i]);
    EXPECT_EQ(w.mixR[i], w.v[i] + w.sR[i]);
    EXPECT_LE(std::fabs(w.v[i]), 0.15f);
  }
  EXPECT_NE(w.sL, w.sR);

  const HarnessChecks::SyllabicSet s = HarnessChecks::syllabicSet(48000);
  bool voiced = false, silentTrough = true;
  for (size_t i = 0; i < 48000; ++i) {
    const size_t phase = i % 16000;  // one 3 Hz period
    if (phase > 8000) silentTrough = silentTrough && s.y[i] == 0.0f;
    if (phase > 100 && phase < 7900) voiced = voiced || s.y[i] != 0.0f;
    EXPECT_EQ(s.yMixL[i], s.y[i] + s.yL[i]);
    EXPECT_EQ(s.yMixR[i], s.y[i] + s.yR[i]);
  }
  EXPECT_TRUE(voiced);
  EXPECT_TRUE(silentTrough);

  const HarnessChecks::AttackStimulus a = HarnessChecks::attackStimulus();
  const SepCorpus::DiagStimulus d = SepCorpus::extractDiagStimulus(6.0);
  ASSERT_EQ(a.vd.size(), d.bedL.size());
  ASSERT_GT(a.vd.size(), 96000u);
  for (size_t i = 0; i < a.vd.size(); ++i) {
    const float want = i < 96000 ? 0.0f : d.vocal[i - 96000];
    ASSERT_EQ(a.vd[i], want) << i;
    ASSERT_EQ(a.l[i], d.bedL[i] + want) << i;
    ASSERT_EQ(a.r[i], d.bedR[i] + want) << i;
  }
}

// Each guard alone turns the verdict: one change from passing figures per case. The monotone
// test allows a dip of 0.3 dB between neighbours; a chain 0.5 dB off its prediction still
// passes, more fails; a NaN figure fails whatever it enters. (The white -1 dB inversion floor
// cannot fail while the monotone test holds, so it has no case of its own.)
TEST(HarnessSeparationChecks, Verdict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    void (*change)(MixtureFigures&, double);
    bool pass;
  };
  const Case cases[] = {
      {"baseline", [](MixtureFigures&, double) {}, true},
      {"dip 0.3", [](MixtureFigures& f, double) { f.sel = {0.5, 0.2, 0.4}; }, true},
      {"dip 0.31 low", [](MixtureFigures& f, double) { f.sel = {0.51, 0.2, 0.4}; }, false},
      {"dip 0.31 high", [](MixtureFigures& f, double) { f.sel = {0.0, 0.6, 0.29}; }, false},
      {"syllabic floor", [](MixtureFigures& f, double) { f.sylSel = 1.4; }, false},
      {"diff 0.5", [](MixtureFigures& f, double) { f.diff[1] = 0.5; }, true},
      {"diff 0.51", [](MixtureFigures& f, double) { f.diff[2] = 0.51; }, false},
      {"idC", [](MixtureFigures& f, double) { f.idC = -59.9; }, false},
      {"idL", [](MixtureFigures& f, double) { f.idL = -59.9; }, false},
      {"idSyl", [](MixtureFigures& f, double) { f.idSyl = -59.9; }, false},
      {"not aligned", [](MixtureFigures& f, double) { f.aligned = false; }, false},
      {"passes 6", [](MixtureFigures& f, double) { f.sepPasses = 6.0; }, false},
      {"dkurt 0.6", [](MixtureFigures& f, double) { f.dkurt[0] = 0.6; }, false},
      {"no shadow attack", [](MixtureFigures& f, double) { f.shadowAttack.reset(); }, false},
      {"shadow attack 100", [](MixtureFigures& f, double) { f.shadowAttack = 100.0; }, false},
      {"printed only", [](MixtureFigures& f, double) { f.idIn = 0.0; f.busAttack.reset(); }, true},
      {"nan sel", [](MixtureFigures& f, double n) { f.sel[1] = n; }, false},
      {"nan diff", [](MixtureFigures& f, double n) { f.diff[0] = n; }, false},
      {"nan dkurt", [](MixtureFigures& f, double n) { f.dkurt[2] = n; }, false},
      {"nan identity", [](MixtureFigures& f, double n) { f.idC = n; }, false},
  };
  for (const Case& c : cases) {
    MixtureFigures f = passing();
    c.change(f, nan);
    EXPECT_EQ(HarnessChecks::selectivityPass(f), c.pass) << c.name;
  }
}

// The detail: the shipped literal then the B31 literal with no separator, "yes"/"NO" for the
// monotone test, "never" for an absent time, and one "%" where the literal doubles it.
TEST(HarnessSeparationChecks, DetailText) {
  MixtureFigures a = passing();
  MixtureFigures b = passing();
  b.shadowAttack.reset();
  std::string d = HarnessChecks::selectivityDetail(a, b);
  EXPECT_EQ(d.rfind("IN THE MIXTURE (rendered, shadow-filtered through its own live mask) — white voice + white "
                    "sides: selectivity 1.0/1.2/1.5 dB at sep 0/0.5/1 (null test: no T-F sparsity), voice capture",
                    0),
            0u);
  EXPECT_NE(d.find("monotone within 0.3 dB yes, Δkurt (voice leg, <0.6) 0.10/0.20/0.30; attack 80% 1–4k (guard "
                   "< 100 ms, the 225 ms bug class): shadow 40 ms (latency excl.), bus C 300 ms"),
            std::string::npos);
  EXPECT_NE(d.find("(|Δ| 0.10/0.20/0.30, floor 0.5); identity C -90 / L -90 / syllabic -90 dB, bus input vs mix -5 "
                   "dB; B31 A/B, expander outside the loop (printed, not asserted; shipped figures above): white"),
            std::string::npos);
  EXPECT_NE(d.find("attack 80% 1–4k on the same stimulus: shadow never ms, bus C 300 ms; identity C -90 / syllabic "
                   "-90 dB"),
            std::string::npos);
  EXPECT_EQ(d.find("%%"), std::string::npos);
  EXPECT_EQ(d.back(), 'B');

  a.sel = {2.0, 1.6, 1.9};
  d = HarnessChecks::selectivityDetail(a, b);
  EXPECT_NE(d.find("monotone within 0.3 dB NO,"), std::string::npos);
}

// H8 over a bus whose mask does nothing (every render at separation 0, whatever it is asked):
// the sides reach the L lane no louder than the voice, and the check says so.
TEST(HarnessSeparationChecks, ExtractionSelectivityFailsOnABusWithoutItsMask) {
  const auto maskless = [](const std::vector<float>& l, const std::vector<float>& r, const std::vector<RoleSet>& roles,
                           double, int skip) { return HarnessSelfTest::render(l, r, roles, 0.0, skip); };
  const auto out = HarnessChecks::extractionSelectivityWith(HarnessChecks::extractionFigures(maskless));
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail,
            "STATIONARY BOUND (separate renders, white sides): C: voice -19.0 vs sides -15.8 dB (\u0394-3.2, floor -2, "
            "Brick-10 target >6); L: sides-vs-voice \u03946.2; leakage re input: sides\u2192C 3.0 dB, voice\u2192C "
            "6.0 dB, voice\u2192L 0.0 dB, sides\u2192L -0.0 dB");
}

// H8's floors (-2 dB in C, 3 dB in L) pass a bus that lost part of its selectivity; the shipped
// bus's margins are held here at today's figures less 0.3 dB, so a partial loss shows. Today the
// voice leads the sides by 5.26 dB in C, and the L lane carries none of the voice (its level is
// the -160 dB floor, 140.0 dB under the sides).
TEST(HarnessSeparationChecks, ExtractionSelectivityHoldsTodaysMargins) {
  const HarnessChecks::ExtractionFigures f = HarnessChecks::extractionFigures(HarnessSelfTest::render);
  ASSERT_EQ(f.voiceLanes, 3);
  ASSERT_EQ(f.sidesLanes, 3);
  EXPECT_GT(f.centreMargin(), 5.26 - 0.3);
  EXPECT_GT(f.sideMargin(), 140.0 - 0.3);
  EXPECT_TRUE(HarnessChecks::extractionSelectivityWith(f).pass);
}
