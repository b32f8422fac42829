/*
 * Checks the separation harness from single helpers up to whole studies run through the extraction
 * bus. Cases are built from synthetic speech, noise and ambience, then measured by evaluate, the
 * pan and delay sweeps, and the entrance, release and anti-phase studies. A bus run must keep its
 * identity residual at or below -60 dB, which ties the figures to the real output. Figures that
 * have no meaning for a case are NaN and print as dashes, so many tests check which values are
 * absent. Long sources are built once and shared read-only.
 */
#include "evaluation/separation/SeparationEval.hpp"

#include <gtest/gtest.h>

#include "evaluation/TestNaN.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "evaluation/TextChecks.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/Text.hpp"
#include "render/ExtractionBus.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/AudioFileWriting.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kEm = "\u2014";

// The seed fixes the samples, so repeated calls agree and different seeds stand in for unrelated
// signals.
std::vector<float> evalNoise(uint64_t seed, size_t n, float scale = 0.3f) {
  XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * scale;
  return x;
}

// Built on first use and shared by reference, since synthesis is repeated work; a test that needs
// to alter the source copies it first.
const SepCorpus::Source& speech6s() {
  static const SepCorpus::Source s{"speech proxy", SepCorpus::speechProxy(6, 6024900, 115), "synthetic"};
  return s;
}
// 96000 samples, enough for one second of lead-in and nearly one second of measurement.
const SepCorpus::Source& speech2s() {
  static const SepCorpus::Source s{"speech proxy", SepCorpus::speechProxy(2, 6024900, 115), "synthetic"};
  return s;
}

TEST(SepEval, EvaluateBedOnlyCase) {
  const SepCorpus::Case c = SepCorpus::bedOnly(SepCorpus::ambience(6, 31), "ambience");
  const SepEval::Figures f = SepEval::evaluate(c, false);
  EXPECT_TRUE(f.aligned);
  EXPECT_LE(f.identityDB, -60);
  // Without a primary there is nothing to capture, leak or compare, so these figures must be
  // absent instead of showing a misleading 0 dB.
  for (double v : {f.captureDB, f.pLeakSidesDB, f.icldPtrue, f.icldPhat, f.esrPdB, f.dKurtC, f.q2f.mms,
                   f.q2f.unclipped, f.q2f.amd1, f.q2f.adb, f.q2f.gainDB, f.selectivityDB, f.selectivity0DB})
    EXPECT_TRUE(std::isnan(v));
  EXPECT_FALSE(f.icldRZero);
  for (double v : {f.rejectionDB, f.aLeakCDB, f.esrAdB, f.iccAtrue, f.iccAhat}) EXPECT_TRUE(std::isfinite(v)) << v;
  EXPECT_LT(std::fabs(f.iccAtrue), 0.2);  // independent channels
  // No speech track: no pause figures.
  EXPECT_TRUE(std::isnan(f.pauseLeakDB));
  EXPECT_TRUE(std::isnan(f.bedInCSpeechDB));
  EXPECT_EQ(f.pauseFrames, 0);
  for (double v : {f.onsetOpen, f.onsetWon, f.maskLF, f.maskMF, f.maskHF}) EXPECT_TRUE(std::isfinite(v));

  const std::string r = SepEval::row(f);
  // Only the first 40 characters are compared, because the row may shorten a longer name.
  EXPECT_TRUE(r.starts_with(f.name.substr(0, 40)));
  const std::string dash = "  " + kEm;
  // capture dash, then rejection; the primary's ESR, ICLD, kurtosis and 2f columns are dashes.
  EXPECT_TRUE(contains(r, "   " + dash + " ")) << r;
  EXPECT_TRUE(contains(r, "/   " + dash + " " + "     " + kEm + " " + "   " + kEm + " ")) << r;
  EXPECT_FALSE(contains(r, "MISALIGNED"));
}

TEST(SepEval, EvaluateHardLeftPrimaryWithoutBed) {
  const SepCorpus::Case c = SepCorpus::panned(speech2s(), 45, std::nullopt, 0, "pan");
  // Fatal, because the missing pause figures expected below depend on this case not being marked
  // as speech.
  ASSERT_FALSE(c.speech);
  const SepEval::Figures f = SepEval::evaluate(c, false);
  EXPECT_TRUE(f.aligned);
  EXPECT_TRUE(f.icldRZero);
  // The level difference against a silent right channel would be infinite; 99 dB stands in as the
  // cap, and the estimate keeps to the same limit.
  EXPECT_EQ(f.icldPtrue, 99);
  EXPECT_TRUE(std::isfinite(f.icldPhat));
  EXPECT_LE(f.icldPhat, 99);
  // The right lane is exactly silent in the bus output and in the shadow: an exact match, not 0 dB.
  EXPECT_LE(f.identityDB, -60);
  EXPECT_TRUE(std::isfinite(f.captureDB));
  EXPECT_TRUE(std::isfinite(f.q2f.mms));
  // Rejection describes what happens to the bed, and this case has none.
  EXPECT_TRUE(std::isnan(f.rejectionDB));
  EXPECT_TRUE(std::isnan(f.pauseLeakDB));
  EXPECT_EQ(f.pauseFrames, 0);
  const std::string r = SepEval::row(f);
  // The true value is replaced by text while the estimate keeps its number, so the flag and the 99
  // never appear as a measured level.
  EXPECT_TRUE(contains(r, "n/a (R truth = 0)/" + Text::format("%+6.1f", f.icldPhat) + " ")) << r;
}

TEST(SepEval, EvaluateSpeechPausesOverABed) {
  const SepCorpus::Case c = SepCorpus::panned(speech6s(), 0, SepCorpus::ambience(6, 31), -10, "speech");
  ASSERT_TRUE(c.speech);
  const SepEval::Figures f = SepEval::evaluate(c, false);
  EXPECT_LE(f.identityDB, -60);
  EXPECT_GT(f.pauseFrames, 0);
  // 300 frames over 6 s are 20 ms each; without the first 50, which cover one second, 250 is the
  // most that could count as pauses.
  EXPECT_LT(f.pauseFrames, 250);  // window frames 50 ... 299 hold speech too
  EXPECT_TRUE(std::isfinite(f.pauseLeakDB));
  EXPECT_TRUE(std::isfinite(f.bedInCSpeechDB));
  EXPECT_FALSE(f.icldRZero);
  // Centring gives both channels the same gain, hence a true level difference of 0 dB.
  EXPECT_NEAR(f.icldPtrue, 0, 1e-6);
  for (double v : {f.captureDB, f.rejectionDB, f.selectivityDB, f.selectivity0DB, f.esrPdB, f.esrAdB, f.dKurtC,
                   f.q2f.mms, f.q2f.gainDB})
    EXPECT_TRUE(std::isfinite(v));
  // A centred primary 10 dB over the bed: more of the primary than of the bed reaches the centre.
  EXPECT_GT(f.selectivityDB, f.selectivity0DB);
}

TEST(SepEval, EvaluateOutsideTheDomainGivesTheNaNRecord) {
  // 40000 samples end before sample 48000, where measurement starts, so no window is left.
  SepCorpus::Case shortCase = SepCorpus::panned({"s", evalNoise(1, 40000), "synthetic"}, 0, std::nullopt, 0, "pan");
  SepCorpus::Case shortStem = SepCorpus::panned(speech2s(), 0, std::nullopt, 0, "pan");
  // One stem is now shorter than the other 96000-sample stems, which also rules the case out
  // although the speech itself is long enough.
  shortStem.aR.resize(50000);
  for (const SepCorpus::Case* c : {&shortCase, &shortStem}) {
    const SepEval::Figures f = SepEval::evaluate(*c, false);
    EXPECT_EQ(f.name, c->name);
    EXPECT_FALSE(f.aligned);
    EXPECT_EQ(f.pauseFrames, 0);
    // The mask figures keep 0 in this record while the measurements are NaN, so a mask of 0 alone
    // does not show that a case was measured.
    EXPECT_EQ(f.maskLF, 0);
    EXPECT_EQ(f.maskHF, 0);
    for (double v : {f.identityDB, f.captureDB, f.rejectionDB, f.esrAdB, f.iccAtrue, f.onsetOpenAll, f.q2f.mms})
      EXPECT_TRUE(std::isnan(v));
  }
}

// Fills the printed fields with values whose rounding and signs show in the row, and mixes in NaN
// and infinity, which must both become dashes.
SepEval::Figures handMade() {
  SepEval::Figures f;
  f.name = "voice";
  f.aligned = false;
  f.captureDB = -1.04;
  f.rejectionDB = -12.31;
  f.selectivityDB = 11.26;
  f.selectivity0DB = 0.0;
  f.pLeakSidesDB = -20.0;
  f.aLeakCDB = kNaN;
  f.esrPdB = -8.44;
  f.esrAdB = std::numeric_limits<double>::infinity();
  f.iccAtrue = 0.5;
  f.iccAhat = kNaN;
  f.icldPtrue = 3.0;
  f.icldPhat = -2.54;
  f.dKurtC = 0.1234;
  // Filled by position; the row shows these as 72, 80.3, 12.30, 0.500 and +6.0.
  f.q2f = {71.6, 80.26, 12.3, 0.5, 6.02};
  f.identityDB = -123.4;
  return f;
}

TEST(SepEval, RowOfHandMadeFigures) {
  // The five letters and 36 spaces make a name column of 41 characters.
  const std::string expected = "voice" + std::string(36, ' ') +
                               "   -1.0  -12.3 +11.3  +0.0 -20.0     \u2014   -8.4     \u2014  0.50/    \u2014   +3.0/  "
                               "-2.5  0.123   72   80.3  12.30  0.500   +6.0  -123 MISALIGNED";
  EXPECT_EQ(SepEval::row(handMade()), expected);

  SepEval::Figures f = handMade();
  f.aligned = true;
  f.icldRZero = true;
  EXPECT_TRUE(SepEval::row(f).ends_with("n/a (R truth = 0)/  -2.5  0.123   72   80.3  12.30  0.500   +6.0  -123"));

  // Names pad and cut by characters: 41 print whole, 42 become 40 and an ellipsis.
  const std::string name41 = "\u00e9" + std::string(40, 'a');
  // The accented letter takes two bytes, so this name of 41 characters is 42 bytes long; a byte
  // count would cut it.
  f.name = name41;
  EXPECT_TRUE(SepEval::row(f).starts_with(name41 + "   -1.0 "));
  f.name = name41 + "b";
  EXPECT_TRUE(SepEval::row(f).starts_with("\u00e9" + std::string(39, 'a') + "\u2026   -1.0 "));
}

TEST(SepEval, TwoFGainMatchesAndRejectsUnusableTests) {
  // Skips the first second, the lead-in that the window-based measurements leave out too.
  const std::vector<float> ref(speech2s().samples.begin() + 48000, speech2s().samples.end());
  std::vector<float> half(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) half[i] = ref[i] * 0.5f;
  const SepEval::TwoF q = SepEval::twoF(ref, half);
  // Halving a float is exact, so the matching gain is exactly 2, or 6.02 dB. The matched signal
  // then equals the reference, which is why the two differences below can be compared with 0.
  EXPECT_EQ(q.gainDB, 20 * std::log10(2.0));
  EXPECT_EQ(q.amd1, 0);
  EXPECT_EQ(q.adb, 0);
  EXPECT_TRUE(std::isfinite(q.mms));
  // With both differences at 0 the formula gives 32.18 + 86.35, about 118.5. That is beyond a 0 to
  // 100 scale, so the unclipped score is held apart from mms.
  EXPECT_EQ(q.unclipped, 56.1345 / (1 + 0.8628 * 0.8628) + 86.3515);

  std::vector<float> inverted(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) inverted[i] = -ref[i];
  // A silent test, an inverted one and an empty reference have no usable positive matching gain,
  // so the whole result is NaN and not just the gain.
  for (const auto& [r, t] : {std::pair{ref, std::vector<float>(ref.size(), 0.0f)}, std::pair{ref, inverted},
                             std::pair{std::vector<float>{}, ref}}) {
    const SepEval::TwoF n = SepEval::twoF(r, t);
    for (double v : {n.mms, n.unclipped, n.amd1, n.adb, n.gainDB}) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(SepEval, HelpersEsrMeanMidAndEnergy) {
  const std::vector<float> ref = evalNoise(1, 1000), est = evalNoise(2, 1000, 0.03f);
  std::vector<float> tiny(1000);
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = ref[i] * 1e-4f;  // 1e-8 of ref's energy
  const std::vector<float> far = evalNoise(3, 1000);
  // est against ref alone; the tiny channel, badly estimated, is left out.
  const double alone = SepEval::esrMean({{SepMetrics::sum(ref, est), ref}});
  // The error has a tenth of the reference's amplitude, so the ratio is near -20 dB. The tolerance
  // covers rounding the sum to float before the error is taken out again.
  EXPECT_NEAR(alone, 10 * std::log10(SepMetrics::energy(est) / SepMetrics::energy(ref)), 1e-4);
  // Counted in, the second channel would add an error about 80 dB above its own reference and
  // swamp the mean. Exact equality shows it is left out, not just given a small weight.
  EXPECT_EQ(SepEval::esrMean({{SepMetrics::sum(ref, est), ref}, {far, tiny}}), alone);
  EXPECT_TRUE(std::isnan(SepEval::esrMean({{far, std::vector<float>(1000, 0.0f)}})));
  EXPECT_TRUE(std::isnan(SepEval::esrMean({})));
  // A perfect estimate sits at the floor.
  EXPECT_EQ(SepEval::esrMean({{ref, ref}}), -300);

  EXPECT_TRUE(SepEval::mid({}, {1.0f}).empty());
  // The shorter channel sets the length: (1 + 3) / 2 = 2 and (2 + 0) / 2 = 1, and the third sample
  // is dropped.
  EXPECT_EQ(SepEval::mid({1.0f, 2.0f, 3.0f}, {3.0f, 0.0f}), (std::vector<float>{2.0f, 1.0f}));
  EXPECT_EQ(SepEval::e({}, 0, 10), 0);
  // Sums squares from the first index up to but not including the second, cut at the end of the
  // data: 4 + 9 = 13. A start at or past the end gives 0.
  EXPECT_EQ(SepEval::e({1.0f, 2.0f, 3.0f}, 1, 10), 13);
  EXPECT_EQ(SepEval::e({1.0f, 2.0f, 3.0f}, 3, 10), 0);
  EXPECT_EQ(SepEval::e({1.0f, 2.0f, 3.0f}, 0, 2), 5);
}

TEST(SepEval, SourcesWithoutACorpus) {
  const SepEval::Sources s = SepEval::sources(std::nullopt, 10);
  ASSERT_EQ(s.speech.size(), 1u);
  ASSERT_EQ(s.sung.size(), 1u);
  ASSERT_EQ(s.beds.size(), 1u);
  EXPECT_EQ(s.speech[0].name, "speech proxy");
  EXPECT_EQ(s.speech[0].origin, "synthetic");
  // The samples must match a direct call with the same seed, so runs without a corpus can be
  // compared with each other.
  EXPECT_EQ(s.speech[0].samples, SepCorpus::speechProxy(10, 6024900, 115));
  EXPECT_EQ(s.sung[0].name, "sung proxy");
  EXPECT_EQ(s.sung[0].origin, "synthetic");
  const SepCorpus::Bed score = SepCorpus::scoreBed(10, 23566);
  EXPECT_EQ(s.beds[0].name, score.name);
  EXPECT_EQ(s.beds[0].origin, score.origin);
  EXPECT_EQ(s.beds[0].l, score.l);
  EXPECT_TRUE(s.notes.empty());
}

TEST(SepEval, SourcesFromACorpusFolder) {
  TempDir dir;
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const SepEval::Sources none = SepEval::sources(empty.string(), 4);
  // The counts come first, then one note for each kind that fell back. Each kind falls back
  // separately, so a corpus without beds can still supply real speech.
  EXPECT_EQ(none.notes, (std::vector<std::string>{"SEP_CORPUS=" + empty.string() + ": 0 speech, 0 sung, 0 bed files found",
                                                   "no usable real speech: synthetic proxy used",
                                                   "no usable real sung vocal: synthetic proxy used",
                                                   "no usable real bed: synthetic score bed used"}));
  EXPECT_EQ(none.speech[0].name, "speech proxy");

  const fs::path folder = dir / "corpus";
  fs::create_directories(folder);
  const std::string speechA = (folder / "speech_a.wav").string(), speechB = (folder / "speech_b.wav").string();
  const std::string sung = (folder / "sung_a.wav").string();
  const std::string bedA = (folder / "bed_a.wav").string(), bedB = (folder / "bed_b.wav").string();
  // 240000 samples are 5 s, enough for the 4 s asked for; the 48000-sample files last 1 s and have
  // to be turned down with a note.
  ASSERT_TRUE(AudioFileWriting::writeWav16(speechA, 48000, {evalNoise(1, 240000)}));
  ASSERT_TRUE(AudioFileWriting::writeWav16(speechB, 48000, {evalNoise(2, 48000)}));
  ASSERT_TRUE(AudioFileWriting::writeWav16(sung, 48000, {evalNoise(3, 240000)}));
  // Two channels are used as they stand. The mono bed below would need two separate stretches to
  // make a decorrelated pair, which 1 s cannot give.
  ASSERT_TRUE(AudioFileWriting::writeWav16(bedA, 48000, {evalNoise(4, 240000), evalNoise(5, 240000)}));
  ASSERT_TRUE(AudioFileWriting::writeWav16(bedB, 48000, {evalNoise(6, 48000)}));
  const SepEval::Sources s = SepEval::sources(folder.string(), 4);
  EXPECT_EQ(s.notes, (std::vector<std::string>{"SEP_CORPUS=" + folder.string() + ": 2 speech, 1 sung, 2 bed files found",
                                                "too short or silent: " + speechB,
                                                "bed too short for a decorrelated pair: " + bedB}));
  // The rejected file leaves no gap and brings in no proxy, because one usable file of the kind
  // remains.
  ASSERT_EQ(s.speech.size(), 1u);
  EXPECT_EQ(s.speech[0].name, "speech corpus/speech_a.wav");
  ASSERT_EQ(s.sung.size(), 1u);
  EXPECT_EQ(s.sung[0].name, "sung corpus/sung_a.wav");
  ASSERT_EQ(s.beds.size(), 1u);
  EXPECT_EQ(s.beds[0].name, "bed corpus/bed_a.wav (stereo stem)");
  EXPECT_EQ(s.beds[0].origin, bedA);
}

TEST(SepEval, PrinterWritesFlushesAndKeepsTheLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<std::string> lines;
  // The printer appends to the caller's vector, so that vector and the stream have to outlive it.
  const ReportLinePrinter p = SepEval::printer(lines, out);
  p("first \u2014 line");
  p("");
  // Read through the descriptor, past the stream's buffer: only flushed bytes are there.
  char buf[64] = {};
  const ssize_t got = pread(fileno(out), buf, sizeof buf, 0);
  // pread returns -1 on failure; raising that to 0 gives an empty string and a plain mismatch
  // instead of a huge length.
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(got, 0))), "first \u2014 line\n\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"first \u2014 line", ""}));
  std::fclose(out);
}

TEST(SepEval, PanSweepOverTheReportGrid) {
  std::vector<double> degs;
  // 0 to 45 in steps of 5 gives the ten rows expected below.
  for (int d = 0; d <= 45; d += 5) degs.push_back(d);
  const SepEval::PanSweep sweep = SepEval::panSweep(speech2s(), degs, std::nullopt, 0, false);
  ASSERT_EQ(sweep.rows.size(), 10u);
  for (size_t k = 0; k < degs.size(); ++k) {
    const SepEval::PanRow& r = sweep.rows[k];
    EXPECT_EQ(r.deg, degs[k]);
    EXPECT_LE(r.identityDB, -60) << r.deg;
    // Only the last angle, 45°, makes the far gain exactly zero; at 40° the far channel still
    // carries signal.
    EXPECT_EQ(r.farInputZero, k + 1 == degs.size());
    EXPECT_TRUE(std::isfinite(r.cShareDB));
    EXPECT_GE(r.maskLF, 0);
    EXPECT_LE(r.maskLF, 1);
  }
  // Row 0 is the reference for the relative columns, so its own entries are exactly 0.
  EXPECT_EQ(sweep.rows[0].cRelDB, 0);
  EXPECT_EQ(sweep.rows[0].maskAttrDB, 0);
  // Hard pan: no far input, so no correlation and the out-of-phase part at its floor.
  const SepEval::PanRow& hard = sweep.rows.back();
  EXPECT_EQ(hard.farICC, 0);
  // The floor is 1e-30 over the left channel's energy in the measured window. That window runs
  // from 48000 to 95232, which is 372 whole hops of 256, and has to match the one the sweep uses.
  EXPECT_NEAR(hard.oopDB, 10 * std::log10(1e-30 / SepEval::e(SepCorpus::panned(speech2s(), 45, std::nullopt, 0, "pan").pL, 48000, 95232)), 1e-9);
  EXPECT_LT(hard.cRelDB, -3);  // a hard-panned source leaves the centre
  // Fatal, since the next lines dereference the angle.
  ASSERT_TRUE(sweep.halfPowerDeg);
  EXPECT_GT(*sweep.halfPowerDeg, 0);
  EXPECT_LE(*sweep.halfPowerDeg, 45);
  EXPECT_TRUE(std::isfinite(sweep.maxPowerDeg));

  // No angles means no crossing and no maximum; the first is reported as an empty optional and the
  // second as NaN.
  const SepEval::PanSweep nothing = SepEval::panSweep(speech2s(), {}, std::nullopt, 0, false);
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_FALSE(nothing.halfPowerDeg);
  EXPECT_TRUE(std::isnan(nothing.maxPowerDeg));
}

TEST(SepEval, PanSweepSummaryAngles) {
  auto rows = [](std::vector<std::pair<double, double>> degCRel) {
    std::vector<SepEval::PanRow> out;
    for (auto [deg, rel] : degCRel) {
      SepEval::PanRow r;
      r.deg = deg;
      r.cRelDB = rel;
      // A constant 1 dB under cRelDB: the order of rows is the same in both columns, but the -3 dB
      // crossing is not.
      r.cShareDB = rel - 1;
      out.push_back(r);
    }
    return out;
  };
  // -2.9 stops just short of -3, so there is no crossing. cShareDB is -3.9 in that row, which
  // shows that the search reads cRelDB.
  EXPECT_FALSE(SepEval::halfPowerDeg(rows({{0, 0}, {5, -1}, {10, -2.9}})));
  // The first row is never the crossing; the second already below interpolates from the first.
  EXPECT_DOUBLE_EQ(*SepEval::halfPowerDeg(rows({{0, -5}, {10, -6}, {20, -7}})), 0 + (-3 + 5) / (-6.0 + 5) * 10);
  // Linear interpolation in dB: -3 is three quarters of the way from 0 to -4, hence 7.5 of the 10
  // degrees.
  EXPECT_DOUBLE_EQ(*SepEval::halfPowerDeg(rows({{0, 0}, {10, -4}})), 7.5);
  // A NaN row does not stop the scan.
  EXPECT_DOUBLE_EQ(*SepEval::halfPowerDeg(rows({{0, 0}, {5, kNaN}, {10, -1}, {15, -5}})), 12.5);

  // Of two equal maxima the first wins. In the next check a leading NaN must not hold its place as
  // the best value, since no later comparison would replace it.
  EXPECT_EQ(SepEval::maxPowerDeg(rows({{0, 0}, {5, 1}, {10, 1}, {15, -1}})), 5);
  EXPECT_EQ(SepEval::maxPowerDeg(rows({{0, kNaN}, {5, -1}})), 5);
}

TEST(SepEval, DelaySweepRows) {
  const std::vector<SepEval::DelayRow> rows = SepEval::delaySweep(speech2s(), {0, 0.25, 1}, std::nullopt, 0, false);
  ASSERT_EQ(rows.size(), 3u);
  const SepEval::DelayRow& first = rows[0];
  EXPECT_EQ(first.samples, 0);
  // Bands are relative to the first row, so the undelayed case is its own reference and is 0 in
  // all 17.
  EXPECT_EQ(first.thirdsRel, std::vector<double>(17, 0.0));
  EXPECT_EQ(first.combDepthDB, 0);
  EXPECT_FALSE(first.firstDropHz);
  EXPECT_EQ(first.theoryHz, std::numeric_limits<double>::infinity());
  EXPECT_EQ(rows[1].samples, 12);
  // A quarter of the inverse delay: 1 / (4 x 0.25 ms) = 1000 Hz, where two equal copies add 3 dB
  // below their peak. The first notch lies at twice that, and no delay gives infinity.
  EXPECT_EQ(rows[1].theoryHz, 1000);
  EXPECT_EQ(rows[2].samples, 48);
  EXPECT_EQ(rows[2].theoryHz, 250);
  for (const auto& r : rows) {
    EXPECT_LE(r.identityDB, -60) << r.ms;
    EXPECT_TRUE(std::isfinite(r.captureDB));
    EXPECT_TRUE(std::isfinite(r.sidesShareDB));
    EXPECT_EQ(r.thirdsRel.size(), 17u);
  }
  // A 1 ms delay combs the centre: its first notch (about 500 Hz) lies well inside the bands.
  EXPECT_GT(rows[2].combDepthDB, 3);
  // Fatal because the value is read next; the undelayed row has none, as nothing drops there.
  ASSERT_TRUE(rows[2].firstDropHz);
  EXPECT_LT(*rows[2].firstDropHz, 1000);

  // 0.01 ms is 0.48 samples and becomes 0, so very small delays are not applied. The sign is kept:
  // -0.25 ms gives -12.
  EXPECT_EQ(SepEval::delaySamples(0.01), 0);
  EXPECT_EQ(SepEval::delaySamples(-0.25), -12);
  EXPECT_TRUE(SepEval::delaySweep(speech2s(), {}, std::nullopt, 0, false).empty());
}

}  // namespace

namespace {

// One shared bed for the bus studies; those that need another length or seed build their own.
const SepCorpus::Bed& ambience6s() {
  static const SepCorpus::Bed b = SepCorpus::ambience(6, 670494);
  return b;
}

TEST(SepEval, EntranceAttacks) {
  // The source comes in 2 s into the 6 s stimulus, and the attack times count from its first
  // active frame after that.
  const SepEval::Entrance e = SepEval::entrance(speech6s(), ambience6s(), 0, 6, false);
  ASSERT_TRUE(e.shadowMs);
  ASSERT_TRUE(e.mixBandMs);
  EXPECT_GE(*e.shadowMs, 0);
  EXPECT_LT(*e.shadowMs, 1000);
  EXPECT_LT(*e.mixBandMs, 1000);
  EXPECT_LE(e.identityDB, -60);
  // Two seconds: the stimulus is the bed alone, so nothing ever enters.
  const SepEval::Entrance none = SepEval::entrance(speech6s(), ambience6s(), 0, 2, false);
  EXPECT_FALSE(none.shadowMs);
  EXPECT_FALSE(none.shadowBandMs);
  EXPECT_FALSE(none.mixBandMs);
  // The bus still ran on the bed, so the identity has a value although no attack was found.
  EXPECT_TRUE(std::isfinite(none.identityDB));
}

TEST(SepEval, EntranceOnsetFollowsTheFirstActiveFrame) {
  // A source silent for its first second enters at 3 s: the attack counts from there, not from
  // 2 s (which would put it a second later).
  SepCorpus::Source late = speech6s();
  // Works on a copy, so the shared source keeps its opening second for other tests.
  std::fill(late.samples.begin(), late.samples.begin() + 48000, 0.0f);
  const SepEval::Entrance e = SepEval::entrance(late, ambience6s(), 0, 6, false);
  ASSERT_TRUE(e.shadowMs);
  // Counted from 2 s the result would be 1000 ms or more, so this limit tells the two starting
  // points apart.
  EXPECT_LT(*e.shadowMs, 500);
}

TEST(SepEval, MaskTimelineWindows) {
  const SepBusProbe probe = SepBusProbe::run(ambience6s().l, ambience6s().r, false);
  // Covers the start, a time shorter than one hop (48 samples), a window cut at the start, a time
  // past the end, and NaN.
  const std::vector<SepEval::MaskPoint> tl = SepEval::maskTimeline(probe, {0, 0.001, 0.25, 100, kNaN});
  ASSERT_EQ(tl.size(), 5u);
  for (int i : {0, 1, 4}) {
    EXPECT_EQ(tl[size_t(i)].mean, 0);
    EXPECT_EQ(tl[size_t(i)].above, 0);
  }
  EXPECT_EQ(tl[2].t, 0.25);
  // Recomputes the mean directly from the probe: the mask is stored hop by hop with 513 bins each,
  // and bins 2 to 25 inclusive are the 24 in the divisor.
  auto expected = [&](int64_t from, int64_t to) {
    double s = 0;
    for (int64_t h = from; h < to; ++h)
      for (int k = 2; k <= 25; ++k) s += probe.mask[size_t(h * 513 + k)];
    return s / double((to - from) * 24);
  };
  // 12000 / 256 = 46.9, so 46 whole hops have ended. A full window is 93 hops, nearly half a
  // second, but only these exist yet, and the mean divides by 46.
  EXPECT_DOUBLE_EQ(tl[2].mean, expected(0, 46));  // 12000 samples: hops 0 ... 45
  EXPECT_DOUBLE_EQ(tl[3].mean, expected(probe.hops - 93, probe.hops));  // clamped to the run
  EXPECT_GE(tl[3].above, 0);
  EXPECT_LE(tl[3].above, 1);
}

TEST(SepEval, MaskReleaseTimelineGrid) {
  const SepEval::MaskRelease r = SepEval::maskRelease(speech6s(), ambience6s(), 0, 2, 6, false);
  // One point every half second: 6 s gives 12.
  EXPECT_EQ(r.withSource.size(), 12u);
  EXPECT_EQ(r.bedOnly.size(), 12u);
  EXPECT_EQ(r.withSource.back().t, 6.0);
  // 6 s x 48000 / 256 = 1125 hops, the full length of the stimulus.
  EXPECT_EQ(r.hops, 1125);
  EXPECT_LE(r.identityDB, -60);
  EXPECT_LE(r.replayWithSource, 1e-5);
  EXPECT_LE(r.replayBedOnly, 1e-5);
  EXPECT_TRUE(std::isfinite(r.afterStopDB));
  EXPECT_TRUE(std::isfinite(r.bedOnlyDB));

  // Only 100 samples, because the source plays for 0 s below and the test is about the time grid
  // alone.
  const SepCorpus::Source tiny{"tiny", std::vector<float>(100, 0.1f), "synthetic"};
  const SepCorpus::Bed shortBed = SepCorpus::ambience(10, 3);
  const SepEval::MaskRelease ten = SepEval::maskRelease(tiny, shortBed, 0, 0, 10, false);
  ASSERT_EQ(ten.withSource.size(), 20u);
  EXPECT_EQ(ten.withSource.front().t, 0.5);
  EXPECT_EQ(ten.withSource.back().t, 10.0);
  const SepEval::MaskRelease nineThreeQuarters = SepEval::maskRelease(tiny, shortBed, 0, 0, 9.75, false);
  // Only whole half-second steps count: 9.75 s gives 19 points ending at 9.5, not a twentieth at
  // the odd end.
  ASSERT_EQ(nineThreeQuarters.withSource.size(), 19u);
  EXPECT_EQ(nineThreeQuarters.withSource.back().t, 9.5);
}

TEST(SepEval, AntiPhaseOnFirstAndFreshBus) {
  const SepEval::AntiPhase same = SepEval::antiPhaseAfterCentre(speech2s(), 0, 3, false);
  // With 0 s of centre signal ahead of the noise, the used bus has no history and must behave like
  // a fresh one.
  EXPECT_NEAR(same.afterDB, same.freshDB, 0.01);
  EXPECT_LE(same.identityDB, -60);
  EXPECT_GT(same.lfShare, 0);
  EXPECT_LT(same.lfShare, 1);
  // Noise only from the end: its span is silent.
  const SepEval::AntiPhase silent = SepEval::antiPhaseAfterCentre(speech2s(), 3, 3, false);
  // A share of zero energy has no value, while the level figure falls back to 0 dB.
  EXPECT_TRUE(std::isnan(silent.lfShare));
  EXPECT_EQ(silent.afterDB, 0);
}

TEST(SepEval, InMixSelectivityGrowsWithSeparation) {
  const SepCorpus::Case c = SepCorpus::panned(speech2s(), 0, SepCorpus::ambience(2, 31), 0, "speech");
  const SepEval::InMix m = SepEval::inMix(c, false);
  ASSERT_EQ(m.sel.size(), 3u);
  // The three entries follow increasing separation; the checks below tie the first and last to
  // selectivity0DB and selectivityDB from evaluate.
  EXPECT_LT(m.sel[0], m.sel[2]);
  EXPECT_LE(m.identityDB, -60);
  const SepEval::Figures f = SepEval::evaluate(c, false);
  // Both routes measure the same case, so they may differ only by rounding; a change to the window
  // or formula in one of them shows up here.
  EXPECT_DOUBLE_EQ(m.sel[2], f.selectivityDB);
  EXPECT_DOUBLE_EQ(m.sel[0], f.selectivity0DB);
  EXPECT_DOUBLE_EQ(m.capture, f.captureDB);
  EXPECT_DOUBLE_EQ(m.pToSides, f.pLeakSidesDB);
  EXPECT_DOUBLE_EQ(m.aToC, f.aLeakCDB);
}

TEST(SepEval, OutOfDomainMeasuresRunNoBus) {
  // Just under the 2 s entry point. Unlike the 2 s run, which still reports an identity, this one
  // is turned away before any measurement.
  const SepEval::Entrance e = SepEval::entrance(speech2s(), ambience6s(), 0, 1.99, false);
  EXPECT_FALSE(e.shadowMs || e.shadowBandMs || e.mixBandMs);
  EXPECT_TRUE(std::isnan(e.identityDB));
  // A switch time before the start, one after the end, and NaN, which an ordinary range comparison
  // can let through.
  for (auto [on, secs] : {std::pair{-0.5, 6.0}, {6.5, 6.0}, {kNaN, 6.0}}) {
    const SepEval::MaskRelease r = SepEval::maskRelease(speech2s(), ambience6s(), 0, on, secs, false);
    EXPECT_TRUE(std::isnan(r.afterStopDB) && std::isnan(r.bedOnlyDB) && std::isnan(r.identityDB));
    EXPECT_TRUE(r.withSource.empty() && r.bedOnly.empty());
    EXPECT_EQ(r.hops, 0);
    const SepEval::AntiPhase a = SepEval::antiPhaseAfterCentre(speech2s(), on, secs, false);
    EXPECT_TRUE(std::isnan(a.afterDB) && std::isnan(a.freshDB) && std::isnan(a.identityDB) && std::isnan(a.lfShare));
  }
  const SepEval::InMix m =
      SepEval::inMix(SepCorpus::panned({"s", evalNoise(1, 40000), "synthetic"}, 0, std::nullopt, 0, "pan"), false);
  // The list keeps its three entries even without a measurement, so code that indexes it needs no
  // size check.
  ASSERT_EQ(m.sel.size(), 3u);
  EXPECT_TRUE(std::isnan(m.sel[2]) && std::isnan(m.capture) && std::isnan(m.identityDB));
}

TEST(SepEval, CellsJoinAndPad) {
  EXPECT_EQ(SepEval::ab(kNaN, 1.5, "%.1f", 0), "\u2014/1.5");
  // -2.25 is exactly half way and rounds to the even digit, giving -2.2. The width applies to the
  // joined cell: three spaces and nine characters make 12.
  EXPECT_EQ(SepEval::ab(-2.25, 3, "%+.1f", 12), "   -2.2/+3.0");
  // Padding counts characters: two spaces and three symbols fill the width of 5, although each
  // dash is three bytes. Infinity prints as a dash, like NaN.
  EXPECT_EQ(SepEval::ab(std::numeric_limits<double>::infinity(), kNaN, "%.1f", 5), "  \u2014/\u2014");
  EXPECT_EQ(SepEval::abMs(std::nullopt, 12.6), "never/13");
  EXPECT_EQ(SepEval::abMs(4.0, std::nullopt), "4/never");
  EXPECT_EQ(SepEval::lpad("\u2014", 3), "  \u2014");
  // Text wider than the field is left whole, so a column may shift but no digits are lost.
  EXPECT_EQ(SepEval::lpad("longer", 3), "longer");
}

TEST(SepEval, ReplicaShippedTable) {
  const std::vector<std::string> lines = SepEval::b31SteadyLines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "B31 steady state (harness replica of the recursion; checked against the bus by H62)");
  EXPECT_EQ(lines[1],
            "final mask after 3000 frames (16 s) of a constant psiS p at authority w; pivot 0.45, floor 0.0316");
  EXPECT_EQ(lines[2], "   from 0.0316   p =  0.30  0.40  0.44  0.46  0.50  0.60  0.80");
  // With authority 0 the recursion settles on p itself, so this row repeats the heading values and
  // serves as a check on the table.
  EXPECT_EQ(lines[5], "      w = 0.00     0.300 0.400 0.440 0.460 0.500 0.600 0.800");
  EXPECT_EQ(lines[6], "   from 0.99     p =  0.00  0.10  0.30");
  // The replica's fixed point is one of the bus's own step.
  EXPECT_TRUE(lines[11].starts_with("   w = 1, p = 0 fixed point from start 1.0: ")) << lines[11];
  EXPECT_TRUE(contains(lines[11], "(|f(m*) \u2212 m*| = 0.0e+00)")) << lines[11];
  EXPECT_TRUE(lines[12].starts_with("   separatrix at w = 1 ")) << lines[12];
  EXPECT_TRUE(lines[13].starts_with("   critical authority ")) << lines[13];
  EXPECT_TRUE(lines[14].starts_with("   high state by frequency (start 0.99, p = 0, authority = expandW(f)): 1.2 kHz w "
                                    "1.000 \u2192 "))
      << lines[14];
}

TEST(SepEval, ReplicaShippedBesideFix) {
  const std::vector<std::string> lines = SepEval::b31SteadyLinesAB();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_TRUE(lines[0].starts_with("J.2 B31 steady state, shipped/fix, "));
  // Without authority the two recursions are the same.
  const std::string w0 = lines[4];
  // Fatal, because the loop below takes five characters on either side of each slash and relies on
  // this layout.
  ASSERT_TRUE(w0.starts_with("      w = 0.00    ")) << w0;
  for (size_t at = w0.find('/'); at != std::string::npos; at = w0.find('/', at + 1))
    EXPECT_EQ(w0.substr(at - 5, 5), w0.substr(at + 1, 5)) << w0;
  // 21 hops of 256 samples at 48 kHz last 112 ms. The shipped value is recomputed here, while the
  // fix is expected to sit on the floor to four decimals.
  EXPECT_EQ(lines[12],
            "   replica fixed point, w = 1, p = 0 from start 1.0: shipped " +
                Text::format("%.4f", SepEval::shippedMask(3000, 0, 1, 1)) +
                ", fix 0.0316 (the floor is 0.0316); the fix is within 1e-3 of the floor after 21 frames (112 ms)");
  EXPECT_TRUE(contains(lines[12], "shipped"));
  EXPECT_TRUE(lines[13].starts_with("   replica frames from start 1.0 at p = 0 to within 1e-3 of the floor, shipped/fix: "
                                    "w 1.00 "))
      << lines[13];

  // Full authority up to 1200 Hz, none at 6000 Hz and something between the two in the middle.
  EXPECT_EQ(SepEval::expandW(1200), 1.0f);
  EXPECT_EQ(SepEval::expandW(100), 1.0f);
  EXPECT_EQ(SepEval::expandW(6000), 0.0f);
  EXPECT_GT(SepEval::expandW(3000), 0.0f);
  EXPECT_LT(SepEval::expandW(3000), 1.0f);
  // The table stands for the bus only while both use the same weighting, so this is compared
  // exactly.
  EXPECT_EQ(SepEval::expandW(3000), ExtractionBus::expandWeight(3000));
}

}  // namespace
