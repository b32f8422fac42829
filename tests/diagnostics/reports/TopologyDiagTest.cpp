#include "diagnostics/reports/TopologyDiag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diagnostics/reports/TopologyDiag2.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

std::vector<float> referenceNoise(size_t n, uint64_t seed) {
  XorShift rng(seed);
  std::vector<float> x(n);
  for (float& v : x) v = 0.3f * rng.bipolar();
  return x;
}

}  // namespace

// Least-squares projection: a lane equal to one reference, a mix of both, and the degenerate
// cases (silent references, silent lane, no samples) that read (0, 0, 0).
TEST(TopologyDiag, Project) {
  const std::vector<float> A = referenceNoise(20000, 11), B = referenceNoise(20000, 12), zero(20000, 0.0f);
  std::vector<float> mix(20000);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = 0.5f * A[i] - 0.25f * B[i];
  struct Case {
    const std::vector<float>& y;
    const std::vector<float>& a;
    const std::vector<float>& b;
    double gL, gR, expl;
  };
  const Case cases[] = {
      {A, A, B, 1, 0, 1},
      {B, A, B, 0, 1, 1},
      {mix, A, B, 0.5, -0.25, 1},
      {A, zero, zero, 0, 0, 0},
      {zero, A, B, 0, 0, 0},
      {{}, A, B, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TopologyDiag::Projection p = TopologyDiag::project(cases[i].y, cases[i].a, cases[i].b);
    EXPECT_NEAR(p.gL, cases[i].gL, 1e-6) << i;
    EXPECT_NEAR(p.gR, cases[i].gR, 1e-6) << i;
    EXPECT_NEAR(p.expl, cases[i].expl, 1e-6) << i;
  }
}

// The lag search finds a 300-sample delay of the left input; a lane too short for the window
// (under 4,801 + 901 samples) reads (0, 0, 0, 0).
TEST(TopologyDiag, ProjectLag) {
  const std::vector<float> A = referenceNoise(30000, 21), B = referenceNoise(30000, 22);
  std::vector<float> y(30000, 0.0f);
  for (size_t i = 300; i < y.size(); ++i) y[i] = A[i - 300];
  const TopologyDiag2::LagProjection p = TopologyDiag2::projectLag(y, A, B, 900);
  EXPECT_EQ(p.lag, 300);
  EXPECT_NEAR(p.gL, 1.0, 1e-6);
  EXPECT_NEAR(p.gR, 0.0, 1e-6);
  EXPECT_NEAR(p.expl, 1.0, 1e-6);

  const std::vector<float> shortLane(y.begin(), y.begin() + 4801 + 900);
  const TopologyDiag2::LagProjection none = TopologyDiag2::projectLag(shortLane, A, B, 900);
  EXPECT_EQ(none.lag, 0);
  EXPECT_EQ(none.gL, 0.0);
  EXPECT_EQ(none.gR, 0.0);
  EXPECT_EQ(none.expl, 0.0);
  EXPECT_GT(TopologyDiag2::projectLag(std::vector<float>(y.begin(), y.begin() + 4801 + 901), A, B, 900).gL, 0.9);
}

// The lane sum and the ear mix: no lanes give nothing; a lane at -90 degrees goes wholly to the
// left ear, one at +90 to the right, one at 0 equally to both.
TEST(TopologyDiag, SumAndEarMix) {
  EXPECT_TRUE(TopologyDiag::sum({}).empty());
  EXPECT_EQ(TopologyDiag::sum({{1, 2, 3}, {1, 1}}), (std::vector<float>{2, 3}));
  const auto left = TopologyDiag::earMix({{0.5f, -1.0f}}, {-90});
  EXPECT_EQ(left.first, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(left.second, (std::vector<float>{0.0f, 0.0f}));
  const auto right = TopologyDiag::earMix({{1.0f}}, {90});
  EXPECT_NEAR(right.first[0], 0.0f, 1e-7f);
  EXPECT_FLOAT_EQ(right.second[0], 1.0f);
  const auto both = TopologyDiag::earMix({{1.0f}, {1.0f, 5.0f}}, {0, -90});
  ASSERT_EQ(both.first.size(), 1u);
  EXPECT_NEAR(both.first[0], 1.0f + std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(both.second[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_TRUE(TopologyDiag::earMix({}, {}).first.empty());
}

// The summary's worst figures: the loudness change's most negative value, the balance shift's
// largest magnitude; 0 for an empty list. The balance of two zero sums reads 0 dB.
TEST(TopologyDiag, SummaryAndBalanceFigures) {
  EXPECT_EQ(TopologyDiag::balanceDB(0, 0), 0.0);
  EXPECT_NEAR(TopologyDiag::balanceDB(-1, 0.1), 20.0, 1e-12);
  EXPECT_NEAR(TopologyDiag::balanceDB(0, 0.01), -140.0, 1e-9);
  EXPECT_EQ(TopologyDiag2::worstLoss({-0.5, 0.2, -1.5}), -1.5);
  EXPECT_EQ(TopologyDiag2::worstLoss({0.3, 0.2}), 0.2);
  EXPECT_EQ(TopologyDiag2::worstLoss({}), 0.0);
  EXPECT_EQ(TopologyDiag2::maxAbs({0.4, -2.0}), 2.0);
  EXPECT_EQ(TopologyDiag2::maxAbs({}), 0.0);
}

// The fixtures: six lanes for a user topology (the bar's two channels first), five for the
// clean one, and lane names carrying roles in the fixture's order and the trim.
TEST(TopologyDiag, FixtureLanesAndNames) {
  const std::vector<float> x(2000, 0.0f);
  const TopologyDiag::Rendered user = TopologyDiag::renderTopology(TopologyDiag::userTopology(1.5), x, x, 0, 0);
  ASSERT_EQ(user.lanes.size(), 6u);
  ASSERT_EQ(user.names.size(), 6u);
  EXPECT_EQ(user.names[0], "5A-3D-E1-07-B4-92#1[C+L+SUB]t+0.0");
  EXPECT_EQ(user.names[1], "5A-3D-E1-07-B4-92#2[C+R+SUB]t+0.0");
  EXPECT_EQ(user.names[5], "BuiltInSpeakerDevice#2[R+RR]t+5.0");
  EXPECT_EQ(user.lanes[0].size(), 2000u - 768u);
  const TopologyDiag::Rendered clean = TopologyDiag::renderTopology(TopologyDiag::cleanTopology(), x, x, 1, 0);
  ASSERT_EQ(clean.names.size(), 5u);
  EXPECT_EQ(clean.names[2], "clean_C#1[C]t+0.0");
  EXPECT_EQ(TopologyDiag::userTopology(0.7596273506637168)[2].dsp.loud, 0.7596273506637168);
  EXPECT_EQ(TopologyDiag::userTopology(1.5)[2].dsp.loud, 1.5);
  EXPECT_EQ(TopologyDiag::userTopology(1.5)[0].dsp, TopologyDiag::userTopology(0.2)[0].dsp);
}
