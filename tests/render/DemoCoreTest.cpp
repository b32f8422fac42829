// The demo through the engine core: fed as a discrete 5.1 tap, each walking lane's device
// leads its window, the LFE reaches the bass device, and nothing sounds after the end.
#include <gtest/gtest.h>

#include <cmath>

#include "LayoutFixtures.hpp"
#include "render/DemoProgramme.hpp"
#include "render/EngineCore.hpp"
#include "render/RenderPlanBuilder.hpp"

using namespace layout_fixtures;
using DemoProgramme::Lane;

TEST(demo, EachWalkingLanesDeviceLeadsItsWindowThroughTheCore) {
  const std::vector<Dev> devs = {{"L", {{Role::L}}, std::nullopt},   {"C", {{Role::C}}, std::nullopt},
                                 {"R", {{Role::R}}, std::nullopt},   {"Ls", {{Role::RL}}, std::nullopt},
                                 {"Rs", {{Role::RR}}, std::nullopt}, {"SUB", {{Role::SUB}}, std::nullopt}};
  RenderPlanArgs a;
  a.state = stateOf(devs, 0.0);
  for (size_t i = 0; i < devs.size(); ++i) a.channelOffset[devs[i].uid] = int(i);
  a.totalOutputChannels = 2 + int(devs.size());
  CarriedStates carried;
  EngineCore core;
  core.installFront(std::make_shared<RenderFrontEnd>(48000));
  core.publish(buildRenderPlan(a, carried));
  core.installDemo(std::make_shared<DemoSource>());

  constexpr int kBlock = 512;
  const int channels = a.totalOutputChannels;
  TestABL in({{2, kBlock}}), out({{uint32_t(channels), kBlock}});
  std::vector<std::vector<float>> dev(devs.size());
  bool activeWhilePlaying = false;
  int calls = 0;
  while (!core.demoState().second && calls < 2000) {
    core.render(in.view(), out.view(), 0, false);
    ++calls;
    const float* o = out.buffer(0).data;
    for (int f = 0; f < kBlock; ++f) {
      for (size_t d = 0; d < devs.size(); ++d) dev[d].push_back(o[f * channels + 2 + int(d)]);
    }
    if (calls == 200) activeWhilePlaying = core.currentFront()->discreteActive;
  }
  EXPECT_TRUE(activeWhilePlaying);

  auto rms = [&](size_t d, double from, double to) {
    const size_t a0 = size_t(from * 48000), a1 = std::min(dev[d].size(), size_t(to * 48000));
    double sq = 0;
    for (size_t i = a0; i < a1; ++i) sq += double(dev[d][i]) * dev[d][i];
    return a1 > a0 ? std::sqrt(sq / double(a1 - a0)) : 0.0;
  };
  const std::map<Lane, size_t> deviceOf = {{Lane::L, 0}, {Lane::C, 1}, {Lane::R, 2},
                                           {Lane::Ls, 3}, {Lane::Rs, 4}};
  for (const auto& cue : DemoProgramme::cues()) {
    if (cue.lane == Lane::LFE) continue;
    const size_t own = deviceOf.at(cue.lane);
    // The window inside the cue, past the bus latency and the fades.
    const double from = cue.start + 0.1, to = cue.end - 0.05;
    const double mine = rms(own, from, to);
    EXPECT_GT(mine, 0.01) << DemoProgramme::toRaw(cue.lane);
    for (size_t d = 0; d < 5; ++d) {
      if (d == own) continue;
      EXPECT_GT(mine, 3 * rms(d, from, to)) << DemoProgramme::toRaw(cue.lane) << " vs " << devs[d].uid;
    }
  }
  double subMax = 0;
  for (const auto& cue : DemoProgramme::cues()) {
    if (cue.lane == Lane::LFE) subMax = std::max(subMax, rms(5, cue.start, cue.end + 0.05));
  }
  EXPECT_GE(subMax, 0.01);

  // After the end: the tap (silent) is back; the detector lets go and nothing sounds.
  for (int i = 0; i < 600; ++i) core.render(in.view(), out.view(), 0, false);
  EXPECT_FALSE(core.currentFront()->discreteActive);
  float peak = 0;
  for (int i = 0; i < 10; ++i) {
    core.render(in.view(), out.view(), 0, false);
    for (float v : out.samples(0)) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_LE(peak, 1e-5f);
}
