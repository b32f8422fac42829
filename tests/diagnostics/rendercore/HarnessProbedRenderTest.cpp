// The probed offline render: 256-frame blocks with the extraction bus captured after each one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diagnostics/rendercore/HarnessProbedRender.hpp"
#include "diagnostics/rendercore/HarnessRender.hpp"
#include "diagnostics/HarnessRenderInputs.hpp"

namespace {

using HarnessSelfTest::ProbedRender;
using HarnessSelfTest::renderProbed;

double meanSquare(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return x.empty() ? 0.0 : e / double(x.size());
}

}  // namespace

// A 4 s input with skip 24 000: lanes of 192 000 - 24 768 samples, one hop per 256-frame block
// (ceil(192 000 / 256) = 750), a capture of 750 * 256 - 768; a length that is no multiple of 256
// pads the last block (one hop more) but keeps only its real frames. The B31 switch holds from
// the first hop on when asked, and never otherwise.
TEST(HarnessRender, ProbedLanesAndHops) {
  struct Case {
    size_t frames;
    int skip;
    bool outside;
    size_t lane;
    int64_t hops;
  };
  const Case cases[] = {
      {192000, 24000, false, 167232, 750},
      {192000, 24000, true, 167232, 750},
      {5000, 0, false, 4232, 20},  // 19.5 blocks
      {600, 0, true, 0, 3},        // shorter than the latency
  };
  for (const Case& c : cases) {
    const ProbedRender out = renderProbed(noise(c.frames, 1), noise(c.frames, 2), kLR, 1.0, c.skip, c.outside);
    ASSERT_EQ(out.lanes.size(), 2u) << c.frames;
    for (const auto& lane : out.lanes) EXPECT_EQ(lane.size(), c.lane) << c.frames;
    EXPECT_EQ(out.probe.hops, c.hops) << c.frames;
    EXPECT_EQ(out.probe.length(), std::max<int64_t>(c.hops * 256 - 768, 0)) << c.frames;
    ASSERT_EQ(out.probe.hopOutside.size(), size_t(c.hops));
    for (int64_t h = 0; h < c.hops; ++h) EXPECT_EQ(out.probe.hopOutside[size_t(h)], c.outside) << c.frames << " hop " << h;
  }
  const ProbedRender none = renderProbed(noise(1000, 1), noise(1000, 2), {}, 1.0, 0, false);
  EXPECT_TRUE(none.lanes.empty());
  EXPECT_EQ(none.probe.hops, 0);
}

// Lane k is read from output channel 2 + k: a right-only tone at separation 0 through (L), (R)
// sounds in lane 1 only; a left-only one in lane 0 only.
TEST(HarnessRender, ProbedLaneFollowsItsRole) {
  const size_t n = 48000;
  std::vector<float> tone(n), silent(n, 0.0f);
  for (size_t i = 0; i < n; ++i) tone[i] = 0.2f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
  for (bool right : {true, false}) {
    const ProbedRender out = renderProbed(right ? silent : tone, right ? tone : silent, kLR, 0.0, 12000, false);
    ASSERT_EQ(out.lanes.size(), 2u);
    const double loud = meanSquare(out.lanes[right ? 1 : 0]);
    const double quiet = meanSquare(out.lanes[right ? 0 : 1]);
    EXPECT_GT(loud, 1e-3) << "right " << right;
    EXPECT_LT(quiet, 1e-12) << "right " << right;
  }
}
