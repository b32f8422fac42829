/*
 * Checks the measuring harness in two groups: the metrics (spectrogram, kurtosis, colouration,
 * stereo cues, coherence, binomial test, loudness) and the synthetic corpus with its room
 * simulation. Signals come from seeded generators or plain sines, so a run is repeatable and
 * identical inputs can be held to exact results. The metric cases mostly pair a degenerate input,
 * such as silence or too few samples, with a change whose effect can be worked out by hand. The
 * corpus cases check sample positions and, for one item, recorded bit patterns.
 */
#include "evaluation/metrics/Harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <string>

#include "evaluation/TestSignals.hpp"
#include "platform/dsp/LayoutFNV.hpp"

namespace {

// One draw is taken per sample, so the same seed always gives the same noise, and a shorter vector
// is a prefix of a longer one.
std::vector<float> harnessNoise(uint64_t seed, size_t n, float scale = 1.0f) {
  Harness::XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * scale;
  return x;
}

TEST(HarnessMetrics, XorShiftStepsBeforeTakingItsValue) {
  Harness::XorShift g;
  g.s = 1;
  EXPECT_EQ(g.bipolar(), -1.0f);
  // The xorshift steps left 13, right 7, left 17 take 1 to 8193, 8257 and then 1082269761.
  EXPECT_EQ(g.s, 1082269761u);
  // Zero is a fixed point of shifts and xors, so a generator left at state 0 repeats -1 for ever.
  Harness::XorShift zero;
  zero.s = 0;
  EXPECT_EQ(zero.bipolar(), -1.0f);
  EXPECT_EQ(zero.s, 0u);
}

// A frame needs 1024 samples and the next starts 256 later: 48000 samples give (48000 - 1024) /
// 256 = 183 whole hops, plus the first frame, 184. A partial frame at the end is dropped. The 513
// bins run from DC to Nyquist inclusive.
TEST(HarnessMetrics, StftFrameCounts) {
  const struct {
    size_t samples;
    size_t frames;
  } cases[] = {{0, 0}, {1023, 0}, {1024, 1}, {1279, 1}, {1280, 2}, {48000, 184}};
  for (const auto& c : cases) {
    const Harness::Spectrogram s = Harness::stft(harnessNoise(7, c.samples));
    EXPECT_EQ(s.size(), c.frames) << c.samples;
    for (const auto& f : s) EXPECT_EQ(f.size(), 513u);
  }
}

TEST(HarnessMetrics, StftPowersAreFourTimesTheWindowedDftSquared) {
  const std::vector<float> x = harnessNoise(11, 1280);
  const Harness::Spectrogram s = Harness::stft(x);
  ASSERT_EQ(s.size(), 2u);
  // This bit pattern is the float one step below the one nearest to pi; the window is evaluated in
  // single precision with it.
  const float pi32 = std::bit_cast<float>(uint32_t{0x40490FDA});
  for (size_t frame = 0; frame < 2; ++frame) {
    // Bins 0 and 512 are included because they have no mirror image in a real signal's spectrum;
    // the factor of four has to hold there too.
    for (int k : {0, 1, 17, 255, 511, 512}) {
      std::complex<double> sum = 0;
      for (int i = 0; i < 1024; ++i) {
        const double w = std::sin(((float(i) + 0.5f) * pi32) * (1.0f / 1024.0f));
        sum += double(x[frame * 256 + size_t(i)]) * w * std::polar(1.0, -2 * kPi * k * i / 1024.0);
      }
      const double expected = 4 * std::norm(sum);
      // The relative part covers single-precision rounding, the absolute part keeps a nearly empty
      // bin from demanding an impossible match.
      EXPECT_NEAR(s[frame][size_t(k)], expected, 1e-4 * expected + 1e-3) << frame << " bin " << k;
    }
  }
}

TEST(HarnessMetrics, DeltaKurtosis) {
  const Harness::Spectrogram ref = Harness::stft(harnessNoise(3, 24000, 0.3f));
  EXPECT_EQ(Harness::deltaKurtPI(ref, ref, 48000), 0.0);
  EXPECT_EQ(Harness::deltaKurtPI({}, ref, 48000), 0.0);
  // Unlike the empty spectrogram above, this one has frames but no power in them, and the result
  // must still be 0 instead of a division by zero.
  const Harness::Spectrogram silent = Harness::stft(std::vector<float>(24000, 0.0f));
  EXPECT_EQ(Harness::deltaKurtPI(silent, ref, 48000), 0.0);
  // A tone added to the noise makes the processed spectrum peakier.
  std::vector<float> mix = harnessNoise(3, 24000, 0.3f);
  const std::vector<float> tone = sine(3000, 0.8, mix.size());
  for (size_t i = 0; i < mix.size(); ++i) mix[i] += tone[i];
  EXPECT_GT(Harness::deltaKurtPI(ref, Harness::stft(mix), 48000), 0.1);
}

TEST(HarnessMetrics, Colouration) {
  const std::vector<float> x = harnessNoise(5, 48000, 0.5f);
  EXPECT_EQ(Harness::colourationDB(x, x), 0.0);
  // A plain gain change counts as colouration: halving the signal reads as 6.02 dB, so levels are
  // not matched before the comparison.
  EXPECT_NEAR(Harness::colourationDB(x, scaledCopy(x, 0.5f)), 20 * std::log10(2.0), 1e-4);
  EXPECT_EQ(Harness::colourationDB(x, std::vector<float>(48000, 0.0f)), 0.0);  // no band qualifies
  // A one-pole low-pass colours the top bands most.
  EXPECT_GT(Harness::colourationDB(x, Harness::onePoleLP(x, 0.2f)), 10.0);
}

TEST(HarnessMetrics, DirectionalHistogram) {
  // At 1023 samples there is not one full frame, so the 22 cells stay at zero and do not sum to 1.
  EXPECT_EQ(Harness::directionalHistogram(harnessNoise(1, 1023), harnessNoise(2, 1023)), std::vector<double>(22, 0.0));
  EXPECT_EQ(Harness::directionalHistogram(harnessNoise(1, 4800), {}), std::vector<double>(22, 0.0));

  const std::vector<float> x = harnessNoise(9, 4800);
  const std::vector<double> same = Harness::directionalHistogram(x, x);
  ASSERT_EQ(same.size(), 22u);
  // Identical channels have d = 0, which with 22 cells over -1 to 1 falls on the border between
  // cells 10 and 11. The weight is split evenly between them.
  EXPECT_NEAR(same[10], same[11], 1e-15);
  EXPECT_EQ(*std::max_element(same.begin(), same.end()), same[10]);
  double sum = 0;
  for (double v : same) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);

  // Left only: everything at d = 1, the last cell.
  const std::vector<double> left = Harness::directionalHistogram(x, std::vector<float>(4800, 0.0f));
  EXPECT_EQ(std::max_element(left.begin(), left.end()) - left.begin(), 21);
}

TEST(HarnessMetrics, DirectionalLoudnessDistortion) {
  const std::vector<float> l = harnessNoise(21, 9600), r = harnessNoise(22, 9600);
  const std::vector<float> zero(9600, 0.0f);
  EXPECT_EQ(Harness::dld(l, r, l, r), 0.0);
  // The first pair sounds only on the left, the second only on the right. Two histograms that each
  // sum to 1 can differ by at most 2 in summed absolute difference, reached when they do not
  // overlap.
  const double swapped = Harness::dld(l, zero, zero, r);
  EXPECT_GT(swapped, 1.0);
  EXPECT_LE(swapped, 2.0);
}

TEST(HarnessMetrics, CueDeviation) {
  const std::vector<float> l = harnessNoise(31, 24000, 0.4f), r = harnessNoise(32, 24000, 0.4f);
  const std::vector<float> zero(24000, 0.0f);
  const Harness::CueDeviation same = Harness::cueDeviation(l, r, l, r);
  EXPECT_EQ(same.ildDev, 0.0);
  EXPECT_EQ(same.icDev, 0.0);
  // With a silent reference channel there is no meaningful level difference or coherence to
  // compare, so both deviations are 0, not infinite or NaN.
  const Harness::CueDeviation silent = Harness::cueDeviation(l, zero, l, r);
  EXPECT_EQ(silent.ildDev, 0.0);
  EXPECT_EQ(silent.icDev, 0.0);
  // Halving the right channel moves every band's level difference by 6.02 dB, not coherence.
  const Harness::CueDeviation halved = Harness::cueDeviation(l, r, l, scaledCopy(r, 0.5f));
  EXPECT_NEAR(halved.ildDev, 20 * std::log10(2.0), 1e-6);
  // Coherence is normalised by the power of both channels, so a constant gain cancels out.
  EXPECT_NEAR(halved.icDev, 0.0, 1e-9);
}

TEST(HarnessMetrics, NonlinearCoherence) {
  const std::vector<float> x = harnessNoise(41, 48000, 0.3f);
  EXPECT_EQ(Harness::nonlinCoh(x, x), 1.0);
  // Under 257 samples no coherence band has nine envelope records: only new energy counts.
  const std::vector<float> shortX = harnessNoise(41, 256, 0.3f);
  EXPECT_EQ(Harness::nonlinCoh(shortX, shortX), 1.0);
  // Noise against a 300 Hz tone: energy in bands the reference leaves empty.
  EXPECT_LT(Harness::nonlinCoh(sine(300, 0.5, 256), shortX), 0.5);
  // An unrelated signal's envelopes do not follow the reference.
  EXPECT_LT(Harness::nonlinCoh(x, harnessNoise(42, 48000, 0.3f)), 0.5);
}

TEST(HarnessMetrics, BinomialTable) {
  const Harness::BinomialTest t = Harness::binomial(10, 0.05, 0.8);
  // By guessing, 9 or more of 10 has probability 11/1024 = 0.011, within 0.05, while 8 or more has
  // 56/1024 = 0.055, just above it.
  EXPECT_EQ(t.threshold, 9);
  EXPECT_NEAR(t.power, 0.37581, 5e-6);  // 0.8^10 + 10 * 0.8^9 * 0.2
  const Harness::BinomialTest none = Harness::binomial(3, 0.05, 0.9);  // 1/8 > 0.05 even at k = 3
  // A threshold of n + 1 means no score can pass, which is why the power is 0.
  EXPECT_EQ(none.threshold, 4);
  EXPECT_EQ(none.power, 0.0);
  // With no trials the score is 0 with certainty, and a level of 1.0 accepts it.
  const Harness::BinomialTest zero = Harness::binomial(0, 1.0, 0.5);
  EXPECT_EQ(zero.threshold, 0);
  EXPECT_NEAR(zero.power, 1.0, 1e-15);
  // A sure listener always reaches the threshold (no 0 * log 0 in the tail).
  EXPECT_NEAR(Harness::binomial(10, 0.05, 1.0).power, 1.0, 1e-12);
  EXPECT_NEAR(Harness::binomial(10, 0.05, 0.0).power, 0.0, 1e-12);
}

TEST(HarnessMetrics, GerzonVectors) {
  const Harness::GerzonVectors one = Harness::gerzonVectors({1.0}, {30.0});
  EXPECT_NEAR(one.rV, 1.0, 1e-12);
  EXPECT_NEAR(one.rE, 1.0, 1e-12);
  EXPECT_NEAR(one.thetaV, 30.0, 1e-12);
  EXPECT_NEAR(one.thetaE, 30.0, 1e-12);
  // The gains sum to zero, so the quotient is undefined and the length is reported as 0.
  EXPECT_EQ(Harness::gerzonVectors({1.0, -1.0}, {30.0, -30.0}).rV, 0.0);
  // Divided by the signed gain sum.
  EXPECT_LT(Harness::gerzonVectors({-1.0}, {0.0}).rV, 0.0);
}

TEST(HarnessMetrics, IntegratedLoudnessEdges) {
  EXPECT_EQ(Harness::integratedLUFS({}), -70.0);
  EXPECT_EQ(Harness::integratedLUFS({{}}), -70.0);
  EXPECT_EQ(Harness::integratedLUFS({std::vector<float>(96000, 0.0f)}), -70.0);
  // One sample short of the 400 ms block, which is 19200 samples at 48 kHz; with no complete block
  // the result is the -70 floor.
  EXPECT_EQ(Harness::integratedLUFS({sine(997, 1.0, 19199)}), -70.0);
  // The signal is long enough here; the sample rate of 44100 alone leads to the floor value.
  EXPECT_EQ(Harness::integratedLUFS({sine(997, 1.0, 144000)}, std::nullopt, 44100), -70.0);
  // The standard's calibration point: 3 s of a full-scale 997 Hz sine, 27 blocks.
  EXPECT_NEAR(Harness::integratedLUFS({sine(997, 1.0, 144000)}), -3.01, 0.005);
  // Weights scale the channel's power.
  EXPECT_NEAR(Harness::integratedLUFS({sine(997, 1.0, 144000)}, std::vector<double>{0.5}),
              -3.01 - 10 * std::log10(2.0), 0.005);
  // The relative gate leaves out a tail 30 dB down (the plain power mean would read -6 LUFS);
  // only the blocks straddling the step lower the figure.
  std::vector<float> loudThenQuiet = sine(997, 1.0, 144000);
  const std::vector<float> quiet = sine(997, 0.0316, 144000);
  loudThenQuiet.insert(loudThenQuiet.end(), quiet.begin(), quiet.end());
  // The ungated mean near -6 puts the relative gate near -16, and the tail at about -33 falls
  // below it. Three blocks straddle the step with 75, 50 and 25 percent of the loud power, so the
  // mean is 28.5 / 30 of full, about -3.2.
  const double gated = Harness::integratedLUFS({loudThenQuiet});
  EXPECT_LT(gated, -3.01);
  EXPECT_GT(gated, -3.5);
}

// ---- corpus and room ----

TEST(HarnessCorpus, SixItemsInOrder) {
  const std::vector<Harness::Item> items = Harness::corpus(48000);
  const char* names[] = {"dialogueFilm", "orchestralWide", "electronicBass",
                         "sparseAcoustic", "hardPanned",   "delayPanned"};
  ASSERT_EQ(items.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(items[i].name, names[i]);
    EXPECT_EQ(items[i].l.size(), 288000u);
    EXPECT_EQ(items[i].r.size(), 288000u);
    float peak = 0;
    for (float v : items[i].l) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f) << names[i];
    EXPECT_LT(peak, 1.0f) << names[i];
  }
  // The same arguments give the same bits.
  const Harness::Item again = Harness::orchestralWide(288000, 48000);
  // Exact vector equality: building an item alone must match building it within the corpus, so no
  // generator state may leak from one item to the next.
  EXPECT_EQ(again.l, items[1].l);
  EXPECT_EQ(again.r, items[1].r);
}

// The first two fields are compared bit for bit, the last two only as rounded decimal text.
struct LaneFigures {
  uint64_t hash;
  uint64_t energyBits;
  double peak;
  double lufs;
};

LaneFigures figures(const std::vector<float>& lane) {
  LayoutFNV fnv;
  fnv.samples(lane.data(), lane.size());
  double energy = 0;
  float peak = 0;
  for (float v : lane) {
    // Squares are summed in double and in sample order; another order or precision could round
    // differently and change the recorded energy bits.
    energy += double(v) * double(v);
    peak = std::max(peak, std::fabs(v));
  }
  return {fnv.hash, std::bit_cast<uint64_t>(energy), peak, Harness::integratedLUFS({lane})};
}

TEST(HarnessCorpus, DialogueFilmReproducesTheRecordedGoldenInput) {
  const Harness::Item item = Harness::dialogueFilm(240000, 48000);
  // The slice ends at 238464, inside the item's 240000 samples. The gain of 0.35 is applied in
  // single precision, and its rounding is part of what the hash pins.
  constexpr size_t kFrom = 23232, kCount = 215232;
  auto slice = [&](const std::vector<float>& x) {
    std::vector<float> out(kCount);
    for (size_t i = 0; i < kCount; ++i) out[i] = x[kFrom + i] * 0.35f;
    return out;
  };
  const LaneFigures l = figures(slice(item.l)), r = figures(slice(item.r));
  EXPECT_EQ(l.hash, 0xE849AC0E7D911317ull);
  EXPECT_EQ(l.energyBits, 0x403E37461D0C764Cull);
  EXPECT_EQ(std::to_string(l.peak), "0.173357");
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", l.lufs);
  EXPECT_STREQ(text, "-35.2468");
  EXPECT_EQ(r.hash, 0x58FBC09A1E3EE4F7ull);
  EXPECT_EQ(r.energyBits, 0x4030BCFE6F771E70ull);
  EXPECT_EQ(std::to_string(r.peak), "0.060618");
  std::snprintf(text, sizeof text, "%.4f", r.lufs);
  EXPECT_STREQ(text, "-37.8066");
}

TEST(HarnessCorpus, DialogueFilmBurstOnlyOnTheLeft) {
  const Harness::Item item = Harness::dialogueFilm(240000, 48000);
  float outside = 0, inside = 0;
  for (size_t i = 0; i < item.l.size(); ++i) {
    // Content common to both channels cancels in the difference, leaving what only one side
    // carries. The burst window is 2.5 s to 2.75 s at 48 kHz.
    const float d = std::fabs(item.l[i] - item.r[i]);
    const bool burst = i > 120000 && i < 132000;
    (burst ? inside : outside) = std::max(burst ? inside : outside, d);
  }
  EXPECT_LT(outside, 0.06f);  // room tone only
  EXPECT_GT(inside, 0.3f);
}

TEST(HarnessCorpus, HardPannedStartsOnTheLeftAndAlternates) {
  const Harness::Item item = Harness::hardPanned(96000, 48000);
  for (size_t i = 0; i < 24000; ++i) ASSERT_EQ(item.r[i], 0.0f) << i;
  EXPECT_NE(item.l[100], 0.0f);
  EXPECT_NE(item.r[24000], 0.0f);
  // From the second half second the left only decays through the one-pole filter.
  EXPECT_LT(std::fabs(item.l[24200]), 1e-6f);
}

TEST(HarnessCorpus, DelayPannedIsTenSamplesLate) {
  const Harness::Item item = Harness::delayPanned(4800, 48000);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(item.r[i], 0.0f);
  // Written as i + 10 < size so that the unsigned arithmetic cannot wrap, as size - 10 would for a
  // very short item.
  for (size_t i = 0; i + 10 < item.l.size(); ++i) ASSERT_EQ(item.r[i + 10], item.l[i]) << i;
}

TEST(HarnessCorpus, SparseAcousticNotes) {
  const Harness::Item item = Harness::sparseAcoustic(288000, 48000);
  // Nothing before the first note (which starts at sample 14400 with a zero sample).
  for (size_t i = 0; i <= 14400; ++i) ASSERT_EQ(item.l[i], 0.0f) << i;
  EXPECT_NE(item.l[14401], 0.0f);
  // The first note alone (pan -0.4: right at 0.6) until the second begins at 57600.
  for (size_t i = 14401; i <= 57600; ++i) ASSERT_EQ(item.r[i], 0.6f * item.l[i]) << i;
  EXPECT_NE(item.r[57601], 0.6f * item.l[57601]);
  // The last note runs past the end and is cut, not squeezed: a longer item starts the same.
  EXPECT_NE(item.l[287999], 0.0f);
  const Harness::Item longer = Harness::sparseAcoustic(300000, 48000);
  // The six-second item must equal the start of the longer one, so note timing and decay may not
  // depend on the requested length.
  EXPECT_TRUE(std::equal(item.l.begin(), item.l.end(), longer.l.begin()));
  EXPECT_NE(longer.l[290000], 0.0f);
}

TEST(HarnessCorpus, RoomImpulseResponse) {
  // Seed 0 is replaced by this constant; an xorshift state of 0 would otherwise never change.
  EXPECT_EQ(Harness::roomIR(0, 120, 4800), Harness::roomIR(0x9E3779B97F4A7C15ull, 120, 4800));
  // A delay equal to or beyond the length leaves no room for the direct sound, and the response is
  // silent but keeps its full size.
  EXPECT_EQ(Harness::roomIR(5, 4800, 4800), std::vector<float>(4800, 0.0f));
  EXPECT_EQ(Harness::roomIR(5, 5000, 4800), std::vector<float>(4800, 0.0f));

  const std::vector<float> ir = Harness::roomIR(7, 200, 4800);
  ASSERT_EQ(ir.size(), 4800u);
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(ir[i], 0.0f);
  EXPECT_NEAR(ir[200], 1.0f, 0.02f);  // direct sound plus the first tail value
  // Tail values stay well under 0.1, so that limit singles out the reflections, expected 96 to 995
  // samples after the direct sound at 200.
  int reflections = 0;
  for (size_t i = 201; i < ir.size(); ++i)
    if (std::fabs(ir[i]) > 0.1f) {
      ++reflections;
      EXPECT_GE(i, 296u);
      EXPECT_LE(i, 1195u);
    }
  EXPECT_EQ(reflections, 4);
  // The tail is 60 dB down after about 0.38 s.
  float late = 0;
  const std::vector<float> longIR = Harness::roomIR(7, 200, 24000);
  // A peak over 500 samples is taken because a single noise value may be tiny by chance. The limit
  // is 0.0011 of the initial 0.02, about -59 dB.
  for (size_t i = 200 + 18500; i < 200 + 19000; ++i) late = std::max(late, std::fabs(longIR[i]));
  EXPECT_LT(late, 0.02f * 0.0011f);
}

TEST(HarnessCorpus, SimulateConvolvesAndSums) {
  EXPECT_TRUE(Harness::simulate({}, {Harness::roomIR(1, 120, 4800)}).empty());
  const std::vector<float> ir = Harness::roomIR(3, 120, 4800);
  std::vector<float> impulse(9600, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> y = Harness::simulate({impulse}, {ir});
  ASSERT_EQ(y.size(), 9600u);
  // Convolving a unit impulse returns the response itself, followed by silence up to the input's
  // length, not beyond it.
  for (size_t i = 0; i < 9600; ++i) ASSERT_NEAR(y[i], i < 4800 ? ir[i] : 0.0f, 1e-4) << i;

  // Two devices add; a third with no response is ignored; the result is cut to the first length.
  const std::vector<float> ir2 = Harness::roomIR(4, 300, 4800);
  std::vector<float> late(12000, 0.0f);
  late[100] = 0.5f;
  const std::vector<float> sum = Harness::simulate({impulse, late, impulse}, {ir, ir2});
  ASSERT_EQ(sum.size(), 9600u);
  for (size_t i = 0; i < 9600; ++i) {
    // The second impulse, 0.5 at sample 100, contributes half of ir2 shifted by 100, so it spans
    // samples 100 to 4899 and overlaps the first response.
    const float expected = (i < 4800 ? ir[i] : 0.0f) + (i >= 100 && i < 4900 ? 0.5f * ir2[i - 100] : 0.0f);
    ASSERT_NEAR(sum[i], expected, 1e-4) << i;
  }
}

}  // namespace
