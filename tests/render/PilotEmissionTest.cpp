// The sync pilot in plans and renders: slots for acoustic members only, one shared cycle, the
// burst at its slot's offset, emitted only live with sync tracking on, riding the alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/AllocationProbeGuard.hpp"
#include "model/Pilot.hpp"
#include "platform/AllocationProbe.hpp"
#include "render/PilotSlots.hpp"
#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

// Flat stereo fixture, L on channel 0 and R on channel 1. Callers choose the uid, and its prefix
// alone decides in pilotArgs whether the device gets a carrier.
DeviceRenderState stereoDevice(const std::string& uid) {
  DeviceRenderState d;
  d.uid = uid;
  d.channels = {ChannelRender{0, RoleSet{Role::L}, 0.0}, ChannelRender{1, RoleSet{Role::R}, 0.0}};
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  d.roomEQOn = true;
  return d;
}

// Packs the devices two output channels apiece in list order, so a node in front moves the
// channels of those behind it. Its pilot slots must not move with them.
RenderPlanArgs pilotArgs(std::vector<DeviceRenderState> devices) {
  RenderPlanArgs a;
  int offset = 0;
  for (const DeviceRenderState& d : devices) {
    a.channelOffset[d.uid] = offset;
    offset += 2;
    // rfind with start 0 matches only at the beginning, so this is a prefix test for "net:".
    if (d.uid.rfind("net:", 0) != 0) a.pilotCarriers[d.uid] = 18500;
  }
  // The move has to follow the loop, which still reads uids from devices.
  a.state.devices = std::move(devices);
  a.state.syncTracking = true;
  // Two more than the devices use: the output list begins with the tap's pair.
  a.totalOutputChannels = offset + 2;
  return a;
}

// The reference points into p, so the plan must outlive it. An unknown uid throws, which fails the
// test instead of reading a wrong device.
const DevicePlan& find(const RenderPlan& p, const std::string& uid) {
  for (const DevicePlan& d : p.devices) {
    if (d.uid == uid) return d;
  }
  throw std::runtime_error("no device " + uid);
}

TEST(PilotSlots, AcousticMembersGetSlotsInOrderAndNodesShiftNoOne) {
  CarriedStates carried;
  auto plain = buildRenderPlan(pilotArgs({stereoDevice("a"), stereoDevice("b")}), carried);
  auto withNode = buildRenderPlan(
      pilotArgs({stereoDevice("net:x"), stereoDevice("a"), stereoDevice("b")}), carried);
  // With the node first, b is third in the list and starts at channel 4, yet it must keep slot 1:
  // offset 48000, one second at 48 kHz.
  for (const auto& p : {plain, withNode}) {
    EXPECT_EQ(find(*p, "a").pilotOffset, 0);
    EXPECT_EQ(find(*p, "b").pilotOffset, 48000);
    EXPECT_EQ(find(*p, "a").pilotCycle, 96000);  // two members: 2 s
    EXPECT_EQ(find(*p, "b").pilot, Pilot::waveform(1, 48000, 18500, false));
    EXPECT_FLOAT_EQ(find(*p, "b").pilotGain, Pilot::kRenderLevel);
  }
  EXPECT_TRUE(find(*withNode, "net:x").pilot.empty());
  EXPECT_EQ(find(*withNode, "net:x").pilotCycle, 0);
}

TEST(PilotSlots, NoCarrierMeansNoPilotAndGainsScale) {
  auto a = pilotArgs({stereoDevice("a"), stereoDevice("b")});
  a.pilotCarriers.erase("b");
  a.pilotGains = {{"a", 0.5}};
  CarriedStates carried;
  auto p = buildRenderPlan(a, carried);
  EXPECT_FLOAT_EQ(find(*p, "a").pilotGain, 0.5f * Pilot::kRenderLevel);
  EXPECT_TRUE(find(*p, "b").pilot.empty());
  // b keeps its slot: a's offset and the cycle are those of two members.
  EXPECT_EQ(find(*p, "b").pilotOffset, 48000);
  EXPECT_EQ(find(*p, "a").pilotCycle, 96000);
}

// The position is the frame minus the slot offset, wrapped into the cycle and never negative: 0 -
// 48000 + 144000 = 96000, and 192005 - 48000 = 144005 wraps to 5.
TEST(PilotSlots, CyclePositionWrapsFromTheSlotOffset) {
  DevicePlan d;
  d.pilotOffset = 48000;
  d.pilotCycle = 144000;
  EXPECT_EQ(PilotSlots::cyclePosition(d, 48000), 0);
  EXPECT_EQ(PilotSlots::cyclePosition(d, 0), 96000);
  EXPECT_EQ(PilotSlots::cyclePosition(d, 144000 + 48005), 5);
}

// Renders `blocks` silent blocks of one single-channel device and returns its output channel.
std::vector<float> renderSilence(const RenderPlan& plan, int blocks, bool live, int frames = 512) {
  // A new front end per call makes each render start from its first frame.
  RenderFrontEnd front(48000);
  TestABL in({{2, uint32_t(frames)}}), out({{uint32_t(plan.totalOutputChannels), uint32_t(frames)}});
  std::vector<float> ch;
  for (int b = 0; b < blocks; ++b) {
    // Host time 0 stands for a render that is not live; live blocks get 1000, 2000 and so on.
    renderPlanBuffers(plan, in.view(), out.view(), front, live ? uint64_t(b + 1) * 1000 : 0, true,
                      false);
    const AudioBuffer& o = out.buffer(0);
    // Index 2 is the device's first channel, after the tap's pair, so the plan needs at least
    // three output channels.
    for (int f = 0; f < frames; ++f) ch.push_back(o.data[size_t(f) * o.numberChannels + 2]);
  }
  return ch;
}

RenderPlanArgs singleChannel(double alignMs, bool tracking) {
  RenderPlanArgs a;
  DeviceRenderState d;
  d.uid = "p";
  d.channels = {ChannelRender{0, RoleSet{Role::L}, 0.0}};
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  a.state.devices = {d};
  a.state.syncTracking = tracking;
  a.channelOffset = {{"p", 0}};
  a.pilotCarriers = {{"p", 18500}};
  a.alignmentMs = {{"p", alignMs}};
  return a;
}

// Returns x.size() when all samples are zero, which the test below uses as its proof of silence.
size_t firstNonZero(const std::vector<float>& x) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != 0.f) return i;
  }
  return x.size();
}

TEST(PilotEmission, BurstSoundsOnlyLiveWithTrackingAndRidesTheAlignment) {
  const size_t burst = Pilot::waveform(0, 48000, 18500, false).size();
  struct Case {
    bool tracking, live;
    double alignMs;
    bool sounds;
    size_t start;
  };
  const Case cases[] = {
      {true, true, 0, true, 0},
      {true, true, 10, true, 480},  // the delay line carries the pilot with the content
      {false, true, 0, false, 0},
      {true, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    CarriedStates carried;
    auto plan = buildRenderPlan(singleChannel(c.alignMs, c.tracking), carried);
    const auto out = renderSilence(*plan, 40, c.live);
    if (!c.sounds) {
      EXPECT_EQ(firstNonZero(out), out.size()) << c.tracking << c.live;
      continue;
    }
    // The limiter's look-ahead delays everything equally; measure against the undelayed render.
    CarriedStates carried0;
    // The reference has its own carried states, so nothing from the case's plan leaks into it. The
    // temporary plan lives until the full expression ends, after the render returns.
    const auto ref = renderSilence(*buildRenderPlan(singleChannel(0, true), carried0), 40, true);
    EXPECT_EQ(firstNonZero(out), firstNonZero(ref) + c.start);
    // One burst, then silence until the next cycle (2 s for one member).
    const size_t end = firstNonZero(ref) + c.start + burst + 64;
    // 40 blocks of 512 are 20480 frames, about 0.43 s, well inside the 2 s cycle, so no second
    // burst can fall in this range.
    double after = 0;
    for (size_t i = end; i < out.size(); ++i) after = std::max(after, double(std::fabs(out[i])));
    EXPECT_EQ(after, 0.0);
  }
}

TEST(PilotEmission, CycleCutDoesNotChangeTheBurst) {
  // Separate states keep the first render from handing its delay lines and gains to the second.
  CarriedStates c1, c2;
  auto p1 = buildRenderPlan(singleChannel(0, true), c1);
  auto p2 = buildRenderPlan(singleChannel(0, true), c2);
  // Both runs cover 15360 frames, 30 x 512 and 60 x 256, so samples compare index by index.
  const auto a = renderSilence(*p1, 30, true, 512);
  const auto b = renderSilence(*p2, 60, true, 256);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
}

TEST(PilotEmission, RenderingWithAPilotDoesNotAllocate) {
  REQUIRE_ALLOCATION_PROBE();
  CarriedStates carried;
  // A 5 ms alignment puts the 240-sample delay line in the measured path too.
  auto plan = buildRenderPlan(singleChannel(5, true), carried);
  RenderFrontEnd front(48000);
  TestABL in({{2, 512}}), out({{4, 512}});
  // One block runs before the count starts, so only the steady state is measured. Its nonzero host
  // time makes it live, as are the eight that follow.
  renderPlanBuffers(*plan, in.view(), out.view(), front, 1000, true, false);
  const uint64_t before = AllocationProbe::threadCount();
  for (int b = 0; b < 8; ++b) renderPlanBuffers(*plan, in.view(), out.view(), front, 2000 + b, true, false);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
}

}  // namespace
