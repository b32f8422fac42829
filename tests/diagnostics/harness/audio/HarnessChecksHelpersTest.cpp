// The fixture helpers of the harness's metric and layout-law checks: the spectrum thinning of
// the kurtosis check, the image collapse of the direction check, and the lane sums of the
// morph check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/harness/audio/HarnessChecksLayoutLaw.hpp"
#include "diagnostics/harness/audio/HarnessChecksLoudness.hpp"
#include "diagnostics/rendercore/HarnessRender.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/SignalLevel.hpp"

namespace {

using HarnessChecks::collapsed;
using HarnessChecks::zeroed;

Harness::Spectrogram ones(int frames, int bins) {
  return Harness::Spectrogram(size_t(frames), Harness::SpectrumFrame(size_t(bins), 1.0f));
}

size_t zeros(const Harness::Spectrogram& s) {
  size_t n = 0;
  for (const auto& f : s)
    for (float v : f) n += v == 0.0f;
  return n;
}

}  // namespace

// Bins are walked frame by frame, each stepping one generator (13, 7, 17) from the seed, and
// zeroed when state mod 1000 lies below fraction * 1000; the rest keep their value.
TEST(HarnessChecksHelpers, ZeroedFollowsItsGenerator) {
  Harness::Spectrogram s(3);
  for (size_t f = 0; f < s.size(); ++f)
    for (int b = 0; b < 7; ++b) s[f].push_back(float(10 * f + size_t(b) + 1));
  for (double fraction : {0.0, 0.3, 0.6, 0.9, 1.0}) {
    const Harness::Spectrogram z = zeroed(s, fraction, 5);
    XorShift g(5);
    ASSERT_EQ(z.size(), s.size());
    for (size_t f = 0; f < s.size(); ++f) {
      ASSERT_EQ(z[f].size(), s[f].size());
      for (size_t b = 0; b < s[f].size(); ++b) {
        const bool hit = double(g.step() % 1000) < fraction * 1000.0;
        EXPECT_EQ(z[f][b], hit ? 0.0f : s[f][b]) << fraction << " frame " << f << " bin " << b;
      }
    }
  }
  // The rate follows the fraction over many bins; none at 0, all at 1.
  const Harness::Spectrogram big = ones(200, 513);
  const double total = 200.0 * 513.0;
  EXPECT_EQ(zeros(zeroed(big, 0.0, 1)), 0u);
  EXPECT_EQ(zeros(zeroed(big, 1.0, 1)), size_t(total));
  for (double fraction : {0.3, 0.6, 0.9}) EXPECT_NEAR(double(zeros(zeroed(big, fraction, 2))) / total, fraction, 0.01);
}

// Seed 0 stands for 0x9E3779B97F4A7C15; an empty frame is kept and does not step the generator.
TEST(HarnessChecksHelpers, ZeroedSeedZeroAndEmptyFrames) {
  const Harness::Spectrogram s = ones(4, 50);
  EXPECT_EQ(zeroed(s, 0.5, 0), zeroed(s, 0.5, XorShift::kZeroSeedReplacement));
  EXPECT_NE(zeroed(s, 0.5, 0), zeroed(s, 0.5, 1));

  Harness::Spectrogram gapped = s;
  gapped.insert(gapped.begin() + 2, Harness::SpectrumFrame{});
  gapped.insert(gapped.begin(), Harness::SpectrumFrame{});
  Harness::Spectrogram z = zeroed(gapped, 0.5, 9);
  ASSERT_EQ(z.size(), 6u);
  EXPECT_TRUE(z[0].empty());
  EXPECT_TRUE(z[3].empty());
  z.erase(z.begin() + 3);
  z.erase(z.begin());
  EXPECT_EQ(z, zeroed(s, 0.5, 9));
}

// l' = (1 - a) l + a m and r' = (1 - a) r + a m with m = (l + r) / 2; as long as l.
TEST(HarnessChecksHelpers, CollapsedPullsTowardTheMid) {
  const std::vector<float> l = {1.0f, 0.0f, -0.5f, 0.25f};
  const std::vector<float> r = {0.0f, 1.0f, 0.5f, 0.25f};
  struct Case {
    float amount;
    std::vector<float> wantL, wantR;
  };
  for (const Case& c : {Case{0.0f, l, r}, Case{0.5f, {0.75f, 0.25f, -0.25f, 0.25f}, {0.25f, 0.75f, 0.25f, 0.25f}},
                        Case{1.0f, {0.5f, 0.5f, 0.0f, 0.25f}, {0.5f, 0.5f, 0.0f, 0.25f}}}) {
    const HarnessChecks::StereoPair p = collapsed(l, r, c.amount);
    EXPECT_EQ(p.l, c.wantL) << c.amount;
    EXPECT_EQ(p.r, c.wantR) << c.amount;
  }
  // A shorter right channel: both outputs keep the left's length, the missing right reads 0.
  const HarnessChecks::StereoPair p = collapsed(l, {0.0f, 1.0f}, 1.0f);
  EXPECT_EQ(p.l, (std::vector<float>{0.5f, 0.5f, -0.25f, 0.125f}));
  EXPECT_EQ(p.r, p.l);
}

// The morph check's lane sum: -200 when the render gives no lane; otherwise the level of the
// sum of the lanes that pass the filter (every lane without one), -160 when none passes.
TEST(HarnessChecksHelpers, SumDBOfFilteredLanes) {
  XorShift g(11);
  std::vector<float> l(30000), r(30000);
  for (size_t i = 0; i < l.size(); ++i) {
    l[i] = 0.1f * g.bipolar();
    r[i] = 0.1f * g.bipolar();
  }
  const auto holdsC = [](RoleSet s) { return s.contains(Role::C); };
  EXPECT_EQ(HarnessChecks::sumDB(l, r, {}, 1.0), -200.0);
  EXPECT_EQ(HarnessChecks::sumDB(l, r, {}, 1.0, holdsC), -200.0);
  EXPECT_EQ(HarnessChecks::sumDB(l, r, {RoleSet{Role::L}, RoleSet{Role::R}}, 1.0, holdsC), -160.0);

  const std::vector<RoleSet> roles = {RoleSet{Role::L}, RoleSet{Role::C}, RoleSet{Role::R}};
  const HarnessSelfTest::RenderLanes lanes = HarnessSelfTest::render(l, r, roles, 1.0, 24000);
  ASSERT_EQ(lanes.size(), 3u);
  ASSERT_FALSE(lanes[1].empty());
  EXPECT_DOUBLE_EQ(HarnessChecks::sumDB(l, r, roles, 1.0, holdsC), SignalLevel::levelDB(lanes[1]));
  std::vector<float> all(lanes[0].size(), 0.0f);
  for (const auto& lane : lanes)
    for (size_t i = 0; i < all.size(); ++i) all[i] += lane[i];
  EXPECT_DOUBLE_EQ(HarnessChecks::sumDB(l, r, roles, 1.0), SignalLevel::levelDB(all));
}

// ---- the law checks pass the shipped subject and fail when it breaks ----

// H5: the shipped room simulator gives the response back from a unit impulse; one whose output
// comes one sample late no longer does.
TEST(HarnessLawChecks, SimulatorIdentityPassesTheSimulatorAndFailsOneSampleLate) {
  const auto shipped = HarnessChecks::simulatorIdentityWith(Harness::simulate);
  EXPECT_TRUE(shipped.pass) << shipped.detail;
  // The error is the FFT's rounding: its figure depends on the arithmetic, only its bound is held.
  const std::string lead = "max |err| ", tail = " (want <1e-4)";
  ASSERT_TRUE(shipped.detail.starts_with(lead) && shipped.detail.ends_with(tail)) << shipped.detail;
  EXPECT_LT(std::stod(shipped.detail.substr(lead.size())), 1e-4) << shipped.detail;
  EXPECT_EQ(HarnessChecks::simulatorIdentity().pass, shipped.pass);

  const auto late = [](const std::vector<std::vector<float>>& outputs, const std::vector<std::vector<float>>& irs) {
    std::vector<float> y = Harness::simulate(outputs, irs);
    y.insert(y.begin(), 0.0f);
    return y;
  };
  const auto out = HarnessChecks::simulatorIdentityWith(late);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "max |err| 9.92e-01 (want <1e-4)");
}

// H11: the shipped listening-test table gives the thresholds 12 of 16 and 26 of 40; one that
// ignores the significance asked of it and works at 0.10 gives 25 of 40.
TEST(HarnessLawChecks, AbxPowerTablePassesTheTableAndFailsOneAtTheWrongSignificance) {
  const auto shipped = HarnessChecks::abxPowerTableWith(Harness::binomial);
  EXPECT_TRUE(shipped.pass) << shipped.detail;
  EXPECT_EQ(shipped.detail, "16\u219212 (power 0.63), 40\u219226 (power 0.95)");
  EXPECT_EQ(HarnessChecks::abxPowerTable().pass, shipped.pass);

  const auto loose = [](int n, double, double pTrue) { return Harness::binomial(n, 0.10, pTrue); };
  const auto out = HarnessChecks::abxPowerTableWith(loose);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "16\u219212 (power 0.63), 40\u219225 (power 0.97)");
}

// H12: the shipped render puts the C lane 6.02 dB over its input and a C+L+RL lane level with
// it; one whose lanes play the mid (L + R) / 2 where the pair sum belongs has every lane 6.02 dB
// low, so the C lane no longer stands 6.02 dB over its input.
TEST(HarnessLawChecks, ConservationPassesTheRenderAndFailsWhenTheCentreLanePlaysTheMid) {
  const auto shipped = HarnessChecks::conservationWith(HarnessSelfTest::render);
  EXPECT_TRUE(shipped.pass) << shipped.detail;
  EXPECT_EQ(shipped.detail, "C lane +6.02 dB re input (\u2248+6.02, pair-sum), C+L+RL stack +0.00 dB re C (no doubling)");
  EXPECT_EQ(HarnessChecks::conservation().pass, shipped.pass);

  const auto halved = [](const std::vector<float>& l, const std::vector<float>& r, const std::vector<RoleSet>& roles,
                         double separation, int skip) {
    HarnessSelfTest::RenderLanes lanes = HarnessSelfTest::render(l, r, roles, separation, skip);
    for (auto& lane : lanes)
      for (float& v : lane) v *= 0.5f;
    return lanes;
  };
  const auto out = HarnessChecks::conservationWith(halved);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "C lane +0.00 dB re input (\u2248+6.02, pair-sum), C+L+RL stack +0.00 dB re C (no doubling)");
}
