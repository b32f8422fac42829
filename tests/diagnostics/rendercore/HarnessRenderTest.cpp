#include "diagnostics/rendercore/HarnessRender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "diagnostics/HarnessRenderInputs.hpp"
#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "render/PeakLimiter.hpp"

namespace {

using HarnessSelfTest::render;
using HarnessSelfTest::renderArray;
using HarnessSelfTest::RenderLanes;

size_t peakIndex(const std::vector<float>& x) {
  size_t best = 0;
  for (size_t i = 1; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  return best;
}

float peak(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

}  // namespace

// Nothing to render into: no role sets, no devices, or devices without channels.
TEST(HarnessRender, NoChannelsGiveNoLanes) {
  const std::vector<float> x = noise(4000, 1);
  DeviceRenderState bare = RealEngineFixtures::device("bare", {});
  DeviceRenderState bare2 = RealEngineFixtures::device("bare2", {});
  EXPECT_TRUE(render(x, x, {}, 0.0, 0).empty());
  EXPECT_TRUE(renderArray(x, x, {}, 0.0, 0).empty());
  EXPECT_TRUE(renderArray(x, x, {bare, bare2}, 1.0, 0).empty());
}

// Lane lengths: the common input length, less skip + 768, never below 0; skip -768 keeps every
// rendered frame, so a length that is no multiple of 512 shows exactly its own frames.
TEST(HarnessRender, LaneLengths) {
  struct Case {
    size_t nl, nr;
    int skip;
    size_t want;
  };
  const Case cases[] = {
      {0, 0, 0, 0},            // empty inputs
      {868, 868, 100, 0},      // exactly skip + 768
      {800, 900, 0, 32},       // unequal: the common 800
      {3000, 2000, 0, 1232},   // unequal the other way round
      {1300, 1300, -768, 1300},  // before trimming: exactly len
      {2049, 2049, 500, 781},
  };
  for (const Case& c : cases) {
    const RenderLanes lanes = render(noise(c.nl, 2), noise(c.nr, 3), kLR, 0.5, c.skip);
    ASSERT_EQ(lanes.size(), 2u) << c.nl << " " << c.skip;
    for (const auto& lane : lanes) EXPECT_EQ(lane.size(), c.want) << c.nl << "/" << c.nr << " skip " << c.skip;
  }
}

// skip 0 drops exactly the first 768 rendered samples; a longer input changes nothing before
// the common length; a second call renders the same bits (nothing carries over).
TEST(HarnessRender, TrimAndCommonLength) {
  const std::vector<float> l = noise(5000, 4), r = noise(5000, 5);
  const RenderLanes full = render(l, r, kLR, 1.0, -768);
  const RenderLanes trimmed = render(l, r, kLR, 1.0, 0);
  ASSERT_EQ(full.size(), 2u);
  ASSERT_EQ(trimmed.size(), 2u);
  for (size_t j = 0; j < 2; ++j) {
    ASSERT_EQ(full[j].size(), 5000u);
    ASSERT_EQ(trimmed[j].size(), 5000u - 768u);
    EXPECT_TRUE(std::equal(trimmed[j].begin(), trimmed[j].end(), full[j].begin() + 768)) << j;
  }
  std::vector<float> longer = l;
  longer.resize(9000, 0.7f);
  EXPECT_EQ(render(longer, r, kLR, 1.0, 0), trimmed);
  EXPECT_EQ(render(l, r, kLR, 1.0, 0), trimmed);
}

// A 0.5 impulse at left sample 30,000, skip 24,000: the L lane peaks at 6,000 plus the
// limiter's look-ahead (the bus's 768 are trimmed), the R lane stays silent.
TEST(HarnessRender, ImpulseLandsAfterTheLookAhead) {
  std::vector<float> l(40000, 0.0f), r(40000, 0.0f);
  l[30000] = 0.5f;
  const RenderLanes lanes = render(l, r, kLR, 0.0, 24000);
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(peakIndex(lanes[0]), size_t(6000 + PeakLimiter::kLookAhead));
  EXPECT_GT(peak(lanes[0]), 0.1f);
  EXPECT_LT(peak(lanes[1]), 1e-6f);
}

// renderArray: the second device's lanes follow the first device's last channel. A two-channel
// L device beside an R device: a left impulse reaches lanes 0 and 1 only, a right one lane 2.
TEST(HarnessRender, ArrayLanesFollowDeviceOrder) {
  const auto devL = RealEngineFixtures::device(
      "left", RealEngineFixtures::channels({RoleSet{Role::L}, RoleSet{Role::L}}));
  const auto devR = RealEngineFixtures::device("right", RealEngineFixtures::channels({RoleSet{Role::R}}));
  const size_t at = 6000 + PeakLimiter::kLookAhead;
  for (bool left : {true, false}) {
    std::vector<float> l(40000, 0.0f), r(40000, 0.0f);
    (left ? l : r)[30000] = 0.5f;
    const RenderLanes lanes = renderArray(l, r, {devL, devR}, 0.0, 24000);
    ASSERT_EQ(lanes.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
      const bool carries = (j < 2) == left;
      if (carries) {
        EXPECT_EQ(peakIndex(lanes[j]), at) << "lane " << j << " left " << left;
        EXPECT_GT(peak(lanes[j]), 0.1f) << "lane " << j << " left " << left;
      } else {
        EXPECT_LT(peak(lanes[j]), 1e-6f) << "lane " << j << " left " << left;
      }
    }
  }
}
