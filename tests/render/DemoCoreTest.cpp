// The demo through the engine core, on the self-test's fixture: six one-role speakers after a
// 6-channel tap, separation 1, leveler and sync tracking on, 1100 cycles of 512 frames at
// host time 0. Fed as a discrete 5.1 tap, each walking lane's speaker leads its window, the
// bass speaker sounds, the front end reads the demo as discrete while it plays and lets go
// after, and nothing sounds after the end.
#include <gtest/gtest.h>

#include <cmath>

#include "render/DemoProgramme.hpp"
#include "render/EngineCore.hpp"
#include "render/RenderPlanBuilder.hpp"

using DemoProgramme::Lane;

TEST(demo, EachWalkingLanesDeviceLeadsItsWindowThroughTheCore) {
  const std::pair<const char*, Role> speakers[] = {{"dl", Role::L},    {"dr", Role::R},
                                                   {"dc", Role::C},    {"dsb", Role::SUB},
                                                   {"dls", Role::RL}, {"drs", Role::RR}};
  RenderPlanArgs a;
  a.state.separation = 1.0;
  a.state.roomEQ = true;
  a.state.syncTracking = true;
  a.state.levelerOn = true;
  a.state.additiveMix = true;
  a.state.lfeCinema = true;
  int offset = 0;
  for (const auto& [uid, role] : speakers) {
    DeviceRenderState d;
    // The offset counts up in list order, so a speaker's place in the list is also its device
    // index d in the measurements below.
    d.uid = uid;
    d.channels = {ChannelRender{0, RoleSet{role}, 0}};
    d.dsp.delay = 0;
    d.dsp.xover = 140;
    d.roomEQOn = true;
    a.state.devices.push_back(d);
    a.channelOffset[uid] = offset++;
  }
  a.tapOutputChannels = 6;
  // The tap takes the first six output channels and the speakers the next six, which is why device
  // d is read at 6 + d.
  a.totalOutputChannels = 12;
  CarriedStates carried;
  EngineCore core;
  core.installFront(std::make_shared<RenderFrontEnd>(48000));
  core.publish(buildRenderPlan(a, carried));
  core.installDemo(std::make_shared<DemoSource>());

  TestABL in({{2, 512}}), out({{12, 512}});
  std::vector<std::vector<double>> windows(6);
  std::array<double, 6> sums{};
  int inWindow = 0;
  bool playingDiscrete = false, finished = false;
  float afterPeak = 0;
  for (int c = 0; c < 1100; ++c) {
    core.render(in.view(), out.view(), 0, true);
    // Cycle 300 starts at frame 153600, 3.2 s into the ten-second programme.
    if (c == 300) playingDiscrete = core.currentFront()->discreteActive;
    finished = finished || core.demoState().second;
    const float* o = out.buffer(0).data;
    for (int f = 0; f < 512; ++f) {
      const int64_t n = int64_t(512) * c + f;
      // The programme ends halfway through cycle 937 (480000 / 512 = 937.5), so the limit is
      // tested per frame. This yields 100 RMS windows of 4800 frames, 0.1 s each.
      if (n < 480000) {
        for (int d = 0; d < 6; ++d) sums[size_t(d)] += double(o[f * 12 + 6 + d]) * o[f * 12 + 6 + d];
        if (++inWindow == 4800) {
          for (int d = 0; d < 6; ++d) windows[size_t(d)].push_back(std::sqrt(sums[size_t(d)] / 4800));
          sums.fill(0);
          inWindow = 0;
        }
      }
      // Cycle 1001 starts at frame 512512, about 0.68 s after the programme's last frame, which
      // leaves time for delayed sound to run out.
      if (c >= 1001) {
        for (int d = 0; d < 6; ++d) afterPeak = std::max(afterPeak, std::fabs(o[f * 12 + 6 + d]));
      }
    }
  }
  const bool held = core.currentFront()->discreteActive;

  // Device 3, the bass speaker, has no walking lane and is checked by itself below.
  const std::map<Lane, int> deviceOf = {{Lane::L, 0}, {Lane::R, 1}, {Lane::C, 2}, {Lane::Ls, 4}, {Lane::Rs, 5}};
  for (size_t i = 0; i < DemoProgramme::walkOrder.size(); ++i) {
    const Lane lane = DemoProgramme::walkOrder[i];
    // Half a second is cut from both ends of the cue, keeping its edges and the render delay out
    // of the mean. The first cue, 0.25 to 2.15 s, uses windows 7 to 15.
    const size_t from = size_t(std::floor(10 * (0.25 + 1.9 * double(i) + 0.5)));
    const size_t to = size_t(std::floor(10 * (0.25 + 1.9 * double(i + 1) - 0.5)));
    ASSERT_LT(from, to);
    ASSERT_LE(to, windows[0].size());
    auto mean = [&](int d) {
      double s = 0;
      for (size_t w = from; w < to; ++w) s += windows[size_t(d)][w];
      return s / double(to - from);
    };
    const int own = deviceOf.at(lane);
    double other = 0;
    // The bass speaker is left out because its pulses overlap the walk.
    for (int d : {0, 1, 2, 4, 5}) {
      if (d != own) other = std::max(other, mean(d));
    }
    EXPECT_GT(mean(own), 0.01) << DemoProgramme::toRaw(lane);
    EXPECT_GT(mean(own), 3 * other) << DemoProgramme::toRaw(lane);
  }
  // Takes the loudest window, since a mean over the whole programme would dilute the short pulses.
  EXPECT_GE(*std::max_element(windows[3].begin(), windows[3].end()), 0.01);
  EXPECT_TRUE(playingDiscrete);
  EXPECT_TRUE(finished);
  EXPECT_LE(afterPeak, 1e-5f);
  EXPECT_FALSE(held);
}
