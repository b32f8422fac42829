#include "evaluation/corpus/SeparationProxies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/dsp/LayoutFNV.hpp"

namespace {

constexpr uint64_t kZeroSeed = 0x9E3779B97F4A7C15ull;

double rms(const std::vector<float>& x) { return std::sqrt(SepMetrics::energy(x) / double(std::max<size_t>(x.size(), 1))); }

bool allZero(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
  for (size_t i = from; i < std::min(to, x.size()); ++i)
    if (x[i] != 0.0f) return false;
  return true;
}

uint64_t fingerprint(std::initializer_list<const std::vector<float>*> signals) {
  LayoutFNV fnv;
  for (const auto* x : signals) fnv.samples(x->data(), x->size());
  return fnv.hash;
}

TEST(SepCorpusProxies, VoicesStartSilentAndAreNormalised) {
  EXPECT_EQ(SepCorpus::speechProxy(3, 0, 115), SepCorpus::speechProxy(3, kZeroSeed, 115));
  EXPECT_EQ(SepCorpus::sungProxy(3, 0, 196), SepCorpus::sungProxy(3, kZeroSeed, 196));
  for (const auto& x : {SepCorpus::speechProxy(0.1, 5, 115), SepCorpus::sungProxy(0.1, 5, 196)}) {
    EXPECT_EQ(x.size(), 4800u);
    EXPECT_TRUE(allZero(x));
  }
  const std::vector<float> speech = SepCorpus::speechProxy(5, 6024900, 115);
  const std::vector<float> sung = SepCorpus::sungProxy(5, 7, 196);
  for (const auto* x : {&speech, &sung}) {
    EXPECT_EQ(x->size(), 240000u);
    EXPECT_NEAR(rms(*x), 0.08, 1e-5);
  }
  EXPECT_TRUE(allZero(speech, 0, 7200));
  EXPECT_NE(speech[7201 + 200], 0.0f);
  EXPECT_TRUE(allZero(sung, 0, 4800));
  EXPECT_NE(sung[4800 + 200], 0.0f);
  // Another seed, another voice.
  EXPECT_NE(SepCorpus::speechProxy(5, 6024901, 115), speech);
}

TEST(SepCorpusProxies, AmbienceAndScoreBed) {
  const SepCorpus::Bed a = SepCorpus::ambience(5, 670494);
  EXPECT_EQ(a.name, "ambience (uncorrelated)");
  EXPECT_EQ(a.origin, "synthetic");
  ASSERT_EQ(a.l.size(), 240000u);
  ASSERT_EQ(a.r.size(), 240000u);
  EXPECT_NEAR(rms(a.l), 0.05, 1e-5);
  EXPECT_NEAR(rms(a.r), 0.05, 1e-5);
  EXPECT_NE(a.l, a.r);
  EXPECT_EQ(a.l, SepCorpus::ambienceChannel(670494, 240000, 0.13));
  EXPECT_EQ(a.r, SepCorpus::ambienceChannel(670494 ^ 0x77, 240000, 0.21));

  // Seed 0: the hats generator from 0x9E3779B97F4A7C15, the ambience from 0xBEEF and 0xBE98.
  // Taking the ambience away leaves the pads, the bass and the hats; the hats are the only
  // seeded part of those, so seed 0 and 0x9E3779B97F4A7C15 must then agree.
  const SepCorpus::Bed zero = SepCorpus::scoreBed(1, 0);
  const SepCorpus::Bed same = SepCorpus::scoreBed(1, kZeroSeed);
  EXPECT_EQ(zero.name, "score bed (panned pads, centred bass, hats, ambience)");
  const std::vector<float> al = SepCorpus::ambienceChannel(0xBEEF, 48000, 0.13);
  const std::vector<float> ar = SepCorpus::ambienceChannel(0xBE98, 48000, 0.21);
  const std::vector<float> al2 = SepCorpus::ambienceChannel(kZeroSeed ^ 0xBEEF, 48000, 0.13);
  const std::vector<float> ar2 = SepCorpus::ambienceChannel(kZeroSeed ^ 0xBE98, 48000, 0.21);
  for (size_t i = 0; i < 48000; ++i) {
    ASSERT_NEAR(zero.l[i] - al[i] * 0.5f, same.l[i] - al2[i] * 0.5f, 1e-6) << i;
    ASSERT_NEAR(zero.r[i] - ar[i] * 0.5f, same.r[i] - ar2[i] * 0.5f, 1e-6) << i;
  }
}

TEST(SepCorpusProxies, Applause) {
  EXPECT_EQ(0xC1A95ull ^ SepCorpus::kApplauseRightSeedXor, 0xC40CFull);
  const SepCorpus::Bed a = SepCorpus::applause(1, 0xC1A95);
  EXPECT_EQ(a.name, "applause (independent transients)");
  EXPECT_EQ(a.l, SepCorpus::applauseChannel(0xC1A95, 48000));
  EXPECT_EQ(a.r, SepCorpus::applauseChannel(0xC40CF, 48000));
  EXPECT_NEAR(rms(a.l), 0.05, 1e-5);
  // Claps that end before the end are the same whatever the length (the draws before a cut clap
  // do not depend on where the channel ends).
  const std::vector<float> shortCh = SepCorpus::applauseChannel(793237, 30000);
  const std::vector<float> longCh = SepCorpus::applauseChannel(793237, 31000);
  ASSERT_EQ(shortCh.size(), 30000u);
  // Both are normalised separately: compare shapes through the ratio of a loud sample.
  size_t loud = 0;
  constexpr size_t kUncut = 30000 - 480;
  for (size_t i = 0; i < kUncut; ++i)
    if (std::fabs(shortCh[i]) > std::fabs(shortCh[loud])) loud = i;
  const double ratio = double(longCh[loud]) / double(shortCh[loud]);
  for (size_t i = 0; i < kUncut; ++i) ASSERT_NEAR(longCh[i], shortCh[i] * ratio, 1e-5) << i;
}

TEST(SepCorpusProxies, FilteredRunsFromTheSectionsState) {
  const SepCorpus::BQ section{0.5, 0.25, 0.125, -0.5, 0.25};
  EXPECT_TRUE(SepCorpus::filtered({}, section).empty());
  std::vector<float> impulse(8, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> y = SepCorpus::filtered(impulse, section);
  SepCorpus::BQ manual = section;
  for (size_t i = 0; i < impulse.size(); ++i) EXPECT_EQ(y[i], static_cast<float>(manual.step(impulse[i])));
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[1], 0.5f);  // 0.25 + 0.5 * 0.5
  // A state carried in is used; the caller's copy is not changed.
  SepCorpus::BQ warm = section;
  warm.z1 = 1;
  EXPECT_EQ(SepCorpus::filtered({0.0f}, warm)[0], 1.0f);
  EXPECT_EQ(warm.z1, 1.0);
}

TEST(SepCorpusProxies, ExtractionDiagnosisStimulus) {
  const SepCorpus::DiagStimulus s = SepCorpus::extractDiagStimulus(6);
  ASSERT_EQ(s.vocal.size(), 288000u);
  ASSERT_EQ(s.bedL.size(), 288000u);
  ASSERT_EQ(s.bedR.size(), 288000u);
  EXPECT_NEAR(rms(s.vocal), 0.1, 1e-5);
  // Each bed channel lands near the vocal's level.
  EXPECT_NEAR(rms(s.bedL), 0.1, 0.01);
  EXPECT_NEAR(rms(s.bedR), 0.1, 0.01);
}

// Regression fingerprints of the generators that feed the golden programmes (FNV-1a 64 of the
// samples' bit patterns). Recorded from the first verified run with
//   ./build/tests/evaluation_tests --gtest_filter='SepCorpusProxies.Fingerprints'
// which prints the rows it computes when they differ; a change here means a generator changed.
TEST(SepCorpusProxies, Fingerprints) {
  const std::vector<float> speech = SepCorpus::speechProxy(5, 6024900, 115);
  const std::vector<float> sung = SepCorpus::sungProxy(5, 7, 196);
  const SepCorpus::Bed score = SepCorpus::scoreBed(5, 23566);
  const std::vector<float> amb1 = SepCorpus::ambienceChannel(670494, 240000, 0.13);
  const std::vector<float> amb2 = SepCorpus::ambienceChannel(670569, 240000, 0.21);
  const std::vector<float> app1 = SepCorpus::applauseChannel(793237, 240000);
  const std::vector<float> app2 = SepCorpus::applauseChannel(803023, 240000);
  const SepCorpus::DiagStimulus diag = SepCorpus::extractDiagStimulus(6);
  const struct {
    const char* name;
    uint64_t got;
    uint64_t recorded;
  } rows[] = {
      {"speechProxy(5, 6024900, 115)", fingerprint({&speech}), 0x95F77AEE68D7B2DFull},
      {"sungProxy(5, 7, 196)", fingerprint({&sung}), 0x0EB59314A1CFBC50ull},
      {"scoreBed(5, 23566) l, r", fingerprint({&score.l, &score.r}), 0x55A09CDA3C978A23ull},
      {"ambienceChannel(670494, 240000, 0.13)", fingerprint({&amb1}), 0xD02AA4133708A556ull},
      {"ambienceChannel(670569, 240000, 0.21)", fingerprint({&amb2}), 0x3A50D14CD0306816ull},
      {"applauseChannel(793237, 240000)", fingerprint({&app1}), 0xBDAE9AF6032FE4D7ull},
      {"applauseChannel(803023, 240000)", fingerprint({&app2}), 0xD8C6AD12E501137Dull},
      {"extractDiagStimulus(6) vocal, bedL, bedR", fingerprint({&diag.vocal, &diag.bedL, &diag.bedR}), 0x4E8FE56B01AB8F3Dull},
  };
  for (const auto& r : rows) {
    if (r.got != r.recorded)
      std::printf("      {\"%s\", ..., 0x%016llXull},\n", r.name, static_cast<unsigned long long>(r.got));
    EXPECT_EQ(r.got, r.recorded) << r.name;
  }
}

}  // namespace
