/*
 * Checks the builders that turn a mono source, a bed or both into a stereo case: the mixture in l
 * and r, the wanted part in pL and pR, the rest in aL and aR. Seeded noise stands in for
 * recordings, so expected samples can be worked out here and often compared exactly. The rule
 * behind the suite is that the stored parts add up to the mixture sample for sample, which
 * expectPartsAddUp checks for several builders. Delays and room times assume 48 kHz.
 */
#include "evaluation/corpus/SeparationCases.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

std::vector<float> caseNoise(uint64_t seed, size_t n, float scale = 0.3f) {
  XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * scale;
  return x;
}

// The path is just a label, expected back in names and origins. The samples depend on the seed and
// n alone, so repeated calls give equal sources.
SepCorpus::Source source(size_t n = 4800) { return SepCorpus::Source{"speech interviews/a1.wav", caseNoise(1, n), "/c/a1.wav"}; }

// Separate seeds make the two channels different noise; separate lengths let a test check how
// uneven channels are handled.
SepCorpus::Bed bed(size_t nl, size_t nr, float scale = 0.1f) {
  return SepCorpus::Bed{"ambience (uncorrelated)", caseNoise(2, nl, scale), caseNoise(3, nr, scale), "synthetic"};
}

// Equality is exact, so the mixture has to be the float sum of the parts as stored. A failed
// ASSERT leaves this helper but not the test that called it.
void expectPartsAddUp(const SepCorpus::Case& c) {
  ASSERT_EQ(c.pL.size(), c.l.size());
  ASSERT_EQ(c.aR.size(), c.r.size());
  for (size_t i = 0; i < c.l.size(); ++i) {
    ASSERT_EQ(c.l[i], c.pL[i] + c.aL[i]) << i;
    ASSERT_EQ(c.r[i], c.pR[i] + c.aR[i]) << i;
  }
}

TEST(SepCorpusCases, Mix) {
  const std::vector<float> pL = caseNoise(4, 1000), pR = caseNoise(5, 900), src = caseNoise(6, 1000);
  // Without a bed the shortest input sets the length, here 900 from pR; the bed parts become
  // zeros, and name and origin stay as given.
  const SepCorpus::Case plain = SepCorpus::mix("n", "sung", pL, pR, src, std::nullopt, -10, std::nullopt, "o");
  EXPECT_EQ(plain.name, "n");
  EXPECT_EQ(plain.origin, "o");
  EXPECT_EQ(plain.l, std::vector<float>(pL.begin(), pL.begin() + 900));
  EXPECT_EQ(plain.r, pR);
  EXPECT_EQ(plain.aL, std::vector<float>(900, 0.0f));
  EXPECT_EQ(plain.src.size(), 900u);
  EXPECT_FALSE(plain.speech);

  // The bed can set the length too: the shortest of 1000, 900, 800 and 850 is 800. No gain brings
  // a silent bed to a level, so it must stay zero instead of turning into NaN.
  const SepCorpus::Case silent = SepCorpus::mix("n", "speech", pL, pR, src, SepCorpus::Bed{"quiet", std::vector<float>(800, 0.0f), std::vector<float>(850, 0.0f), "o"}, 0, src, "o");
  EXPECT_EQ(silent.l.size(), 800u);
  EXPECT_EQ(silent.aL, std::vector<float>(800, 0.0f));
  EXPECT_EQ(silent.origin, "o");  // same origin: not repeated
  ASSERT_TRUE(silent.speech);
  EXPECT_EQ(silent.speech->size(), 800u);
  expectPartsAddUp(silent);

  const SepCorpus::Case level = SepCorpus::mix("n", "speech", pL, pR, src, bed(1000, 1000), 0, std::nullopt, "o");
  // The level relates the energy of both bed channels together to that of both wanted channels,
  // measured after the cut to 900 samples. At 0 dB the two sums match.
  EXPECT_NEAR(SepMetrics::energy(level.aL) + SepMetrics::energy(level.aR),
              SepMetrics::energy(level.pL) + SepMetrics::energy(level.pR), 1e-4);
  EXPECT_EQ(level.origin, "o + synthetic");
  expectPartsAddUp(level);
  // A negative level puts the bed below the wanted part: -10 dB is a tenth of its energy.
  const SepCorpus::Case under = SepCorpus::mix("n", "speech", pL, pR, src, bed(1000, 1000), -10, std::nullopt, "o");
  EXPECT_EQ(under.name, "n + ambience (uncorrelated) at -10 dB");
  EXPECT_NEAR(10 * std::log10((SepMetrics::energy(under.aL) + SepMetrics::energy(under.aR)) /
                              (SepMetrics::energy(under.pL) + SepMetrics::energy(under.pR))),
              -10, 1e-4);
  EXPECT_EQ(SepCorpus::mix("n", "x", pL, pR, src, bed(1000, 1000), 3, std::nullopt, "o").name,
            "n + ambience (uncorrelated) at +3 dB");
}

TEST(SepCorpusCases, Delays) {
  const std::vector<float> x = {1, 2, 3, 4};
  // The length never changes: zeros enter in front, as many samples fall off the end, and a
  // negative delay does nothing.
  const struct {
    int64_t by;
    std::vector<float> expected;
  } cases[] = {{0, x}, {-3, x}, {1, {0, 1, 2, 3}}, {3, {0, 0, 0, 1}}, {4, {0, 0, 0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(SepCorpus::delayed(x, c.by), c.expected) << c.by;

  const SepCorpus::Source s = source();
  // 0.25 ms x 48 samples per ms = 12 samples. The right channel alone is delayed, so it repeats
  // the left one 12 samples later.
  const SepCorpus::Case d = SepCorpus::delayPanned(s, 0.25, std::nullopt, 0, "speech");
  EXPECT_EQ(d.name, "speech interviews/a1.wav delay 0.25 ms (12 smp)");
  EXPECT_EQ(d.origin, "/c/a1.wav");
  ASSERT_TRUE(d.speech);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(d.pR[i], 0.0f);
  for (size_t i = 12; i < d.pR.size(); ++i) ASSERT_EQ(d.pR[i], d.pL[i - 12]);
  EXPECT_EQ(d.pL[0], s.samples[0] * 0.70710677f);
  // 0.01 ms is 0.48 samples and becomes 0, which leaves both channels identical. The class "sung"
  // leaves the speech reference unset, where "speech" set it above.
  const SepCorpus::Case none = SepCorpus::delayPanned(s, 0.01, bed(4800, 4800), -10, "sung");
  EXPECT_EQ(none.name, "speech interviews/a1.wav delay 0.01 ms (0 smp) + ambience (uncorrelated) at -10 dB");
  EXPECT_EQ(none.pL, none.pR);
  EXPECT_FALSE(none.speech);
  expectPartsAddUp(none);
}

TEST(SepCorpusCases, Panning) {
  const SepCorpus::Source s = source(100);
  const struct {
    double offset;
    float gainL, gainR;
  } cases[] = {{0, 0.70710677f, 0.70710677f}, {45, 1, 0}, {60, 1, 0}, {-45, 0, 1}, {-90, 0, 1}};
  // An offset of 45 is fully left, -45 fully right and 0 gives both sides 1/sqrt(2), so the power
  // stays the same. Offsets beyond the ends are held there: 60 gives the gains of 45.
  for (const auto& c : cases) {
    const SepCorpus::Case p = SepCorpus::panned(s, c.offset, std::nullopt, 0, "speech");
    for (size_t i = 0; i < s.samples.size(); ++i) {
      ASSERT_NEAR(p.pL[i], s.samples[i] * c.gainL, 1e-7) << c.offset;
      ASSERT_NEAR(p.pR[i], s.samples[i] * c.gainR, 1e-7) << c.offset;
    }
  }
  EXPECT_EQ(SepCorpus::panned(s, 0, std::nullopt, 0, "x").pL, SepCorpus::panned(s, 0, std::nullopt, 0, "x").pR);
  // The name drops the fraction towards zero: 12.7 becomes 12 and -12.7 becomes -12, where
  // rounding would give 13.
  EXPECT_EQ(SepCorpus::panned(s, 12.7, std::nullopt, 0, "x").name, "speech interviews/a1.wav pan 12°");
  EXPECT_EQ(SepCorpus::panned(s, -12.7, std::nullopt, 0, "x").name, "speech interviews/a1.wav pan -12°");
}

TEST(SepCorpusCases, Convolution) {
  const std::vector<float> x = caseNoise(7, 1000);
  const struct {
    std::vector<float> h;
  } cases[] = {{{1}}, {{0, 0, 0.5f}}, {std::vector<float>(2000, 0.0f)}};
  for (const auto& c : cases) {
    const std::vector<float> y = SepCorpus::convolve(x, c.h);
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      double expected = 0;
      // The plain sum serves as the reference. Output ends with the input, so the response's tail
      // is cut; q <= i also covers the response of 2000 samples, longer than x.
      for (size_t q = 0; q < c.h.size() && q <= i; ++q) expected += double(c.h[q]) * x[i - q];
      ASSERT_NEAR(y[i], expected, 1e-5) << i;
    }
  }
  EXPECT_EQ(SepCorpus::convolve(x, {}), std::vector<float>(1000, 0.0f));
  EXPECT_TRUE(SepCorpus::convolve({}, {1, 2}).empty());
}

TEST(SepCorpusCases, RoomAndReverberantCase) {
  // The right tail's seed is derived from the left one, so a single seed fixes both tails while
  // they still differ.
  EXPECT_EQ(8202ull ^ SepCorpus::kRoomRightSeedXor, 61447ull);
  const SepCorpus::Room r = SepCorpus::room(0.6, 2, 8202);
  ASSERT_EQ(r.left.size(), 48000u);
  ASSERT_EQ(r.right.size(), 48000u);
  EXPECT_EQ(r.direct[0], 1.0f);
  // With a first sample of 1, a total energy of 1 leaves nothing for the other samples: the direct
  // path is a unit impulse. A ratio of +2 dB therefore puts the tail's energy at -2 dB, about
  // 0.63.
  EXPECT_EQ(SepMetrics::energy(r.direct), 1.0);
  EXPECT_EQ(r.left, SepCorpus::roomTail(48000, 8202, 0.6, 2));
  EXPECT_EQ(r.right, SepCorpus::roomTail(48000, 61447, 0.6, 2));
  EXPECT_NEAR(10 * std::log10(SepMetrics::energy(r.left)), -2, 1e-4);  // DRR +2 dB
  for (size_t i = 0; i < 192; ++i) EXPECT_EQ(r.left[i], 0.0f);    // nothing before 4 ms
  // The tail decays by about 60 dB over RT60 (0.6 s): compare 20 ms around 0.1 s and 0.7 s.
  auto level = [&](size_t from) {
    return 10 * std::log10(SepMetrics::energy(std::vector<float>(r.left.begin() + std::ptrdiff_t(from),
                                                                 r.left.begin() + std::ptrdiff_t(from + 960))));
  };
  EXPECT_NEAR(level(4800) - level(4800 + 28800), 60, 4);

  const SepCorpus::Source s = source(24000);
  const SepCorpus::Case c = SepCorpus::reverberant(s, "speech");
  EXPECT_EQ(c.name, "speech interviews/a1.wav reverberant (RT60 0.6 s, DRR +2 dB)");
  EXPECT_EQ(c.pL, c.pR);
  EXPECT_EQ(c.pL[5], s.samples[5] * 0.70710677f);
  expectPartsAddUp(c);
  ASSERT_TRUE(c.speech);
  // The direct sound is the wanted part and the tail is the rest. Equality here also ties
  // reverberant to the room built above, with the same seed and settings; a step of 101 keeps the
  // check short.
  const std::vector<float> wet = SepCorpus::convolve(s.samples, r.left);
  for (size_t i = 0; i < wet.size(); i += 101) ASSERT_EQ(c.aL[i], wet[i] * 0.70710677f);
}

TEST(SepCorpusCases, BedOnly) {
  const SepCorpus::Bed b = bed(100, 80);
  // The bed's channels are copied at their own lengths, 100 and 80, while the silent parts and src
  // take the shorter one, 80.
  const SepCorpus::Case c = SepCorpus::bedOnly(b, "bed");
  EXPECT_EQ(c.name, b.name);
  EXPECT_EQ(c.l, b.l);
  EXPECT_EQ(c.r, b.r);
  EXPECT_EQ(c.aL, b.l);
  EXPECT_EQ(c.pL, std::vector<float>(80, 0.0f));
  EXPECT_EQ(c.pR, std::vector<float>(80, 0.0f));
  EXPECT_EQ(c.src, std::vector<float>(80, 0.0f));
  EXPECT_FALSE(c.speech);
  EXPECT_EQ(c.origin, "synthetic");
}

}  // namespace
