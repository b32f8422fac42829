#include "render/RenderKernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <vector>

#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/dsp/LayoutFNV.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

DeviceRenderState makeDevice(const std::string& uid, std::vector<RoleSet> roles) {
  DeviceRenderState d;
  d.uid = uid;
  int i = 0;
  for (RoleSet r : roles) d.channels.push_back(ChannelRender{i++, r, 0.0});
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  d.roomEQOn = true;
  return d;
}

RenderPlanArgs makeArgs(std::vector<DeviceRenderState> devices, std::map<std::string, int> offsets,
                        int total) {
  RenderPlanArgs a;
  a.state.devices = std::move(devices);
  a.state.roomEQ = true;
  a.state.syncTracking = true;
  a.state.additiveMix = true;
  a.state.lfeCinema = true;
  a.channelOffset = std::move(offsets);
  a.totalOutputChannels = total;
  return a;
}

// Fills every frame of an interleaved stereo buffer (or two mono buffers) with (l, r).
void fillConstant(TestABL& in, float l, float r) {
  if (in.count() == 1) {
    AudioBuffer& b = in.buffer(0);
    for (uint32_t f = 0; f < b.frames(); ++f) {
      b.data[f * b.numberChannels] = l;
      b.data[f * b.numberChannels + 1] = r;
    }
  } else {
    for (uint32_t f = 0; f < in.buffer(0).frames(); ++f) {
      in.buffer(0).data[f] = l;
      in.buffer(1).data[f] = r;
    }
  }
}

class CountingSink : public NetStageSink {
 public:
  bool asleep() const override { return sleeping; }
  void stage(const float* interleaved, int frames, uint64_t) override {
    ++calls;
    stagedFrames += frames;
    last = interleaved;
  }
  bool sleeping = false;
  int calls = 0;
  long stagedFrames = 0;
  const float* last = nullptr;
};

}  // namespace

// Layouts of the output list: devices land on their global channels whichever buffer holds
// them, and everything else reads silence, for interleaved and split inputs. The output
// arrives holding stale samples each call (as the audio system hands it over): channels no
// device writes (here the tap's, and a muted device's), frames past the longest cycle the
// render runs and a part frame at a buffer's end are cleared, the rest written over.
TEST(RenderKernel, RoutesGlobalChannelsAcrossBufferLayouts) {
  struct Layout {
    std::vector<OwnedAudioBufferList::Shape> in, out;
    bool muteB = false;
  };
  const uint32_t longest = uint32_t(RenderFrontEnd::kMaxCycle);
  const std::vector<Layout> layouts = {
      {{{2, 256}}, {{2, 256}, {2, 256}, {2, 256}}},
      {{{1, 256}, {1, 256}}, {{6, 256}}},
      {{{2, 256}}, {{1, 256}, {3, 256}, {2, 256}}},
      {{{1, 256}, {1, 256}}, {{4, 256}, {2, 256}}},
      {{{2, 256}}, {{8, 256}}},  // two channels past the devices' at the end
      {{{2, 256}}, {{6, 256}}, true},
      {{{2, longest + 8}}, {{2, 256}, {4, longest + 8}}},
      {{{2, 256}}, {{4, 256}}},  // the part-frame buffer below holds b's channels
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(::testing::Message() << layout.out.size() << " buffers, " << layout.out[0].channels
                                      << " channels first" << (layout.muteB ? ", b muted" : ""));
    CarriedStates carried;
    auto args = makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::R}}),
                          makeDevice("b", {RoleSet{Role::RR}, RoleSet{Role::RL}})},
                         {{"a", 0}, {"b", 2}}, 6);
    args.state.devices[1].audible = !layout.muteB;
    auto plan = buildRenderPlan(args, carried);
    RenderFrontEnd front(48000);
    TestABL in(layout.in), out(layout.out);
    fillConstant(in, 0.5f, -0.25f);
    // Then a buffer whose byte size ends in a part frame (stale too).
    std::vector<float> ragged(2 * 256 + 1);
    AudioBuffer buffers[8];
    const uint32_t count = out.count();
    for (uint32_t b = 0; b < count; ++b) buffers[b] = out.buffer(b);
    buffers[count] = AudioBuffer{2, uint32_t(ragged.size() * 4), ragged.data()};
    const AudioBufferListView view{buffers, count + 1};
    for (int i = 0; i < 8; ++i) {
      for (uint32_t b = 0; b <= count; ++b) std::fill(buffers[b].data, buffers[b].data + buffers[b].sampleCount(), 9.f);
      renderPlanBuffers(*plan, in.view(), view, front, 0, true, false);
    }

    const bool muted[6] = {true, true, false, false, layout.muteB, layout.muteB};
    const float want[6] = {0.f, 0.f, 0.5f, -0.25f, -0.25f, 0.5f};
    uint32_t g = 0;
    for (uint32_t b = 0; b <= count; ++b) {
      const AudioBuffer& buf = buffers[b];
      for (uint32_t k = 0; k < buf.numberChannels; ++k, ++g) {
        for (uint32_t f = 0; f < buf.frames(); ++f) {
          const float v = buf.data[f * buf.numberChannels + k];
          if (g >= 6 || muted[g] || f >= longest) {
            ASSERT_EQ(v, 0.f) << "global channel " << g << " frame " << f;
          } else {
            ASSERT_NE(v, 9.f) << "global channel " << g << " frame " << f;
            if (f == std::min(buf.frames(), longest) - 1) {
              EXPECT_NEAR(v, want[g], 1e-6) << "global channel " << g;
            }
          }
        }
      }
      for (uint32_t i = buf.frames() * buf.numberChannels; i < buf.sampleCount(); ++i) {
        ASSERT_EQ(buf.data[i], 0.f) << "part frame of buffer " << b;
      }
    }
  }
}

// A device's channels reach the same samples whichever buffers hold them: one interleaved
// buffer (written four and two channels at a time), one buffer split inside a device, or one
// mono buffer per channel (one at a time); with cycles that are not a multiple of four, long
// enough for the sound to pass the bus's and the limiter's delays.
TEST(RenderKernel, OutputsAreTheSameInEveryBufferLayout) {
  using Shapes = std::vector<OwnedAudioBufferList::Shape>;
  const std::vector<Shapes> layouts = {{{11, 333}}, {{5, 333}, {6, 333}}, Shapes(11, {1, 333})};
  std::vector<std::vector<float>> reference;
  for (const Shapes& layout : layouts) {
    CarriedStates carried;
    auto plan = buildRenderPlan(
        makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::RL},
                                   RoleSet{Role::RR}, RoleSet{Role::C}, RoleSet{Role::TL}}),
                  makeDevice("b", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::SUB}})},
                 {{"a", 0}, {"b", 6}}, 11),
        carried);
    RenderFrontEnd front(48000);
    TestABL in({{2, 333}}), out(layout);
    std::vector<std::vector<float>> channels(11);
    for (int cycle = 0; cycle < 16; ++cycle) {
      for (uint32_t i = 0; i < 666; ++i) {
        in.buffer(0).data[i] = float((i * 7 + uint32_t(cycle)) % 31) / 31.f - 0.5f;
      }
      renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
      int g = 0;
      for (uint32_t b = 0; b < out.count(); ++b) {
        const AudioBuffer& buf = out.buffer(b);
        for (uint32_t k = 0; k < buf.numberChannels; ++k, ++g) {
          for (uint32_t f = 0; f < buf.frames(); ++f) {
            channels[size_t(g)].push_back(buf.data[f * buf.numberChannels + k]);
          }
        }
      }
    }
    if (reference.empty()) {
      reference = channels;
      continue;
    }
    for (size_t g = 0; g < channels.size(); ++g) {
      ASSERT_EQ(channels[g].size(), reference[g].size());
      for (size_t f = 0; f < channels[g].size(); ++f) {
        ASSERT_EQ(std::bit_cast<uint32_t>(channels[g][f]), std::bit_cast<uint32_t>(reference[g][f]))
            << "channel " << g << " sample " << f << " in layout " << layout.size();
      }
    }
  }
}

// Channels past the output list and buffers shorter than the cycle are never written past
// their end.
TEST(RenderKernel, WritesAreBoundedByTheBuffers) {
  CarriedStates carried;
  auto plan = buildRenderPlan(
      makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::L}})},
               {{"a", 0}}, 5),
      carried);
  RenderFrontEnd front(48000);
  TestABL in({{2, 512}});
  fillConstant(in, 0.3f, 0.3f);
  // Buffer 0: tap (2 channels, 512 frames); buffer 1: global channels 2 and 3 with only 100
  // frames, followed by guard samples; global channel 4 has no buffer at all.
  std::vector<float> first(2 * 512, 0.f);
  std::vector<float> second(2 * 100 + 64, 7.f);
  AudioBuffer buffers[2] = {{2, 2 * 512 * 4, first.data()}, {2, 2 * 100 * 4, second.data()}};
  AudioBufferListView out{buffers, 2};
  for (int i = 0; i < 4; ++i) renderPlanBuffers(*plan, in.view(), out, front, 0, true, false);
  for (size_t k = 200; k < second.size(); ++k) ASSERT_EQ(second[k], 7.f) << "guard " << k;
  EXPECT_FLOAT_EQ(second[99 * 2], 0.3f);
  EXPECT_FLOAT_EQ(second[99 * 2 + 1], 0.3f);
}

// A node device renders into its stage buffer only, is staged once per call, and is not
// staged while its sender sleeps.
TEST(RenderKernel, NodeLanesGoToTheStageOnly) {
  CarriedStates carried;
  auto a = makeArgs({makeDevice("local", {RoleSet{Role::L}}),
                     makeDevice("net:n", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::L}})},
                    {{"local", 0}, {"net:n", 1}}, 6);
  a.netLanes = {{"net:n", 2}};
  auto plan = buildRenderPlan(a, carried);
  ASSERT_EQ(plan->netBlocks.size(), 1u);
  EXPECT_EQ(plan->netBlocks[0], (RenderPlan::NetBlock{"net:n", 3, 2, 0}));
  ASSERT_EQ(plan->devices[1].channels.size(), 2u);

  RenderFrontEnd front(48000);
  auto sink = std::make_shared<CountingSink>();
  front.netSenders[0] = sink;
  TestABL in({{2, 512}}), out({{6, 512}});
  fillConstant(in, 0.5f, -0.25f);
  // Four calls: the bus and the limiter's look-ahead delay the constant by 1,536 samples.
  for (int i = 0; i < 4; ++i) renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
  EXPECT_EQ(sink->calls, 4);
  EXPECT_EQ(sink->stagedFrames, 4 * 512);
  // Output channels 3 and 4 (where the node's lanes would sit) stay silent.
  for (int f = 0; f < 512; ++f) {
    ASSERT_EQ(out.buffer(0).data[f * 6 + 3], 0.f);
    ASSERT_EQ(out.buffer(0).data[f * 6 + 4], 0.f);
  }
  EXPECT_FLOAT_EQ(out.buffer(0).data[511 * 6 + 2], 0.5f);
  const float* stage = front.netStages[0].data();
  EXPECT_NEAR(stage[511 * 2 + 0], 0.5f, 1e-4f);  // lane 0 also carries the keep-alive
  EXPECT_FLOAT_EQ(stage[511 * 2 + 1], -0.25f);

  sink->sleeping = true;
  renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
  EXPECT_EQ(sink->calls, 4);
}

// A network node that fails leaves the plan at once, and every other device plays on bit for
// bit: its weights and its output lanes are what they would have been had the node stayed.
TEST(RenderKernel, FailedNodeLeavesTheOtherLanesBitIdentical) {
  struct Case {
    const char* failing;
  };
  for (const Case c : {Case{"net:n"}, Case{"net:m"}}) {
    const auto args = [](std::set<std::string> failed) {
      RenderPlanArgs a = makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::R}}),
                                   makeDevice("s", {RoleSet{Role::L}}),
                                   makeDevice("net:n", {RoleSet{Role::L}, RoleSet{Role::R}}),
                                   makeDevice("net:m", {RoleSet{Role::R}})},
                                  {{"a", 0}, {"s", 2}, {"net:n", 3}, {"net:m", 5}}, 6);
      a.netLanes = {{"net:n", 2}, {"net:m", 1}};
      a.failedOver = std::move(failed);
      return a;
    };
    // Renders 8 calls on the healthy plan, then 12 on the plan built with `failed`; returns the
    // local outputs (channels 0 to 2) of every call.
    const auto run = [&](std::set<std::string> failed, std::vector<std::shared_ptr<const RenderPlan>>& plans) {
      CarriedStates carried;
      RenderFrontEnd front(48000);
      front.netSenders[0] = std::make_shared<CountingSink>();
      front.netSenders[1] = std::make_shared<CountingSink>();
      TestABL in({{2, 256}}), out({{6, 256}});
      std::vector<float> local;
      plans.push_back(buildRenderPlan(args({}), carried));
      for (int i = 0; i < 20; ++i) {
        if (i == 8) plans.push_back(buildRenderPlan(args(failed), carried));
        for (uint32_t f = 0; f < 256; ++f) {
          const float x = float(int((i * 256 + int(f)) * 7919 % 2001) - 1000) / 2000.f;
          in.buffer(0).data[f * 2] = x;
          in.buffer(0).data[f * 2 + 1] = -0.5f * x;
        }
        renderPlanBuffers(*plans.back(), in.view(), out.view(), front, 0, true, false);
        for (uint32_t f = 0; f < 256; ++f)
          for (int ch = 0; ch < 3; ++ch) local.push_back(out.buffer(0).data[f * 6 + uint32_t(ch)]);
      }
      return local;
    };
    std::vector<std::shared_ptr<const RenderPlan>> kept, lost;
    const std::vector<float> a = run({}, kept), b = run({c.failing}, lost);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << c.failing << " sample " << i;

    const RenderPlan& before = *lost[0];
    const RenderPlan& after = *lost[1];
    ASSERT_EQ(after.devices.size(), before.devices.size() - 1) << c.failing;
    for (const DevicePlan& d : after.devices) {
      EXPECT_NE(d.uid, c.failing);
      const auto was = std::find_if(before.devices.begin(), before.devices.end(),
                                    [&](const DevicePlan& p) { return p.uid == d.uid; });
      ASSERT_NE(was, before.devices.end()) << d.uid;
      ASSERT_EQ(d.channels.size(), was->channels.size()) << d.uid;
      for (size_t k = 0; k < d.channels.size(); ++k) {
        const ChannelPlan& x = d.channels[k];
        const ChannelPlan& y = was->channels[k];
        const float wx[] = {x.gainTarget, x.cfGain, x.bedSideW, x.bedSideWR, x.pureSideW, x.pureSideWR,
                            x.bedCtrW,    x.subShareW, x.dLW,   x.dRW,      x.dCW,      x.dLFEW};
        const float wy[] = {y.gainTarget, y.cfGain, y.bedSideW, y.bedSideWR, y.pureSideW, y.pureSideWR,
                            y.bedCtrW,    y.subShareW, y.dLW,   y.dRW,      y.dCW,      y.dLFEW};
        for (size_t w = 0; w < std::size(wx); ++w)
          EXPECT_EQ(std::bit_cast<uint32_t>(wx[w]), std::bit_cast<uint32_t>(wy[w])) << d.uid << "#" << k << " weight " << w;
      }
    }
  }
}

// Non-finite input never reaches an output and the sound comes back.
TEST(RenderKernel, NonFiniteInputIsSilenced) {
  CarriedStates carried;
  auto plan = buildRenderPlan(makeArgs({makeDevice("a", {RoleSet{Role::L}})}, {{"a", 0}}, 4),
                              carried);
  RenderFrontEnd front(48000);
  TestABL in({{2, 512}}), out({{4, 512}});
  fillConstant(in, NAN, INFINITY);
  renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
  fillConstant(in, 0.25f, 0.25f);
  for (int i = 0; i < 4; ++i) {
    renderPlanBuffers(*plan, in.view(), out.view(), front, 0, true, false);
    for (uint32_t k = 0; k < out.buffer(0).sampleCount(); ++k) ASSERT_TRUE(std::isfinite(out.buffer(0).data[k]));
  }
  EXPECT_FLOAT_EQ(out.buffer(0).data[511 * 4 + 2], 0.25f);
}

// The render path allocates nothing, for any block size up to the cycle maximum, with every
// stage of the chain and the front end running.
TEST(RenderKernel, RenderAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  CarriedStates carried;
  auto a = makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::C, Role::SUB}}),
                     makeDevice("net:n", {RoleSet{Role::L}, RoleSet{Role::R}})},
                    {{"a", 0}, {"net:n", 2}}, 4);
  a.alignmentMs = {{"a", 12.5}};
  a.roomEQ = {{"a", RoomEQProfile{{BiquadCoeffs{1.04f, -1.89f, 0.86f, -1.89f, 0.91f}}, 0.5f}}};
  a.state.separation = 1.0;
  a.state.comp = true;
  a.heightVirtual = true;
  a.ambienceAmount = 0.5;
  a.state.devices[0].dsp.exciter = 0.5;
  a.state.devices[0].presence = true;
  a.state.devices[0].tuneFLo = 150;
  auto plan = buildRenderPlan(a, carried);
  RenderFrontEnd front(48000);
  front.levelerEnabled = true;
  front.dialogEnhance = 1;
  front.ambActive = true;
  front.setEqualLoudness(10);
  for (uint32_t frames : {0u, 1u, 333u, 512u, 4096u, 8192u}) {
    TestABL in({{2, frames}}), out({{4, frames}});
    fillConstant(in, 0.1f, 0.2f);
    const uint64_t before = AllocationProbe::threadCount();
    renderPlanBuffers(*plan, in.view(), out.view(), front, 1234, true, false);
    EXPECT_EQ(AllocationProbe::threadCount() - before, 0u) << frames << " frames";
  }
}

// The device chain's output, bit for bit: an eight-device array with every switch on (bass
// management, presence, heights, room correction of two and of twelve sections, separation,
// dynamics, ambience, exciter, pilot), rendered in cycles of 512 and 333 frames. The recorded
// fingerprint is the chain's output as computed one sample through every stage in turn; any
// change to the order of its arithmetic changes it. It was recorded anew when the real DFT got
// its SSE2 engine (the separation bus's spectra moved in their last bits); with KissFFT under
// the bus the chain gives 0xa47b88e513039377, the fingerprint before, bit for bit.
// The chain's output for a tap of tapChannels channels over the given cycles; with excursion,
// three devices (the bass channel's among them) are tuned with a low limit that brings in the
// level-dependent excursion high-pass.
uint64_t chainFingerprint(uint32_t tapChannels, int cycles, bool excursion = false) {
  RenderPlanArgs a;
  a.totalOutputChannels = 16;
  for (int i = 0; i < 8; ++i) {
    DeviceRenderState d;
    d.uid = "dev" + std::to_string(i);
    d.channels = {ChannelRender{0, i == 0 ? RoleSet{Role::C, Role::SUB} : RoleSet{Role::L}, 0.0},
                  ChannelRender{1, RoleSet{i % 2 ? Role::RR : Role::R}, 0.0}};
    d.dsp = DSPParams{1.6, 0.8, 0.5, 0.0, 120.0, 0.0, 1.0};
    d.roomEQOn = true;
    d.presence = true;
    if (excursion && i < 3) d.tuneFLo = 60.0 + 20.0 * i;
    a.state.devices.push_back(d);
    a.channelOffset[d.uid] = 2 * i;
    a.alignmentMs[d.uid] = 3.0 * i;
    std::vector<BiquadCoeffs> room = {BiquadDesign::peaking(48000, 1000, 6, 2),
                                      BiquadDesign::peaking(48000, 120, -4, 4)};
    if (i == 3) {
      for (int s = 0; s < 10; ++s) room.push_back(BiquadDesign::peaking(48000, 300.0 + 900.0 * s, -2, 3));
    }
    a.roomEQ[d.uid] = RoomEQProfile::make(room, 48000);
  }
  a.state.roomEQ = true;
  a.state.separation = 1.0;
  a.state.comp = true;
  a.state.syncTracking = true;
  a.heightVirtual = true;
  a.ambienceAmount = 0.5;
  CarriedStates carried;
  auto plan = buildRenderPlan(a, carried);
  RenderFrontEnd front(48000);
  front.levelerEnabled = true;
  front.dialogEnhance = 1.f;
  front.ambActive = true;

  LayoutFNV fnv;
  uint32_t phase = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const uint32_t frames = cycle % 3 == 2 ? 333u : 512u;
    TestABL in({{tapChannels, frames}}), out({{16, frames}});
    for (uint32_t i = 0; i < tapChannels * frames; ++i, ++phase) {
      // Beyond the stereo pair, each channel its own tone (a discrete bed the detectors take).
      const uint32_t k = i % tapChannels;
      in.buffer(0).data[i] = k < 2 ? float(phase % 97) / 97.f - 0.5f + 0.3f * std::sin(0.001f * float(phase))
                                   : 0.4f * std::sin(0.003f * float(k) * float(phase));
    }
    renderPlanBuffers(*plan, in.view(), out.view(), front, 1000 + uint64_t(cycle), true, false);
    fnv.samples(out.buffer(0).data, size_t(16) * frames);
  }
  return fnv.hash;
}

// The recorded fingerprints: the stereo tap of 12 cycles, and a 5.1 tap over 60 cycles, long
// enough for the discrete path to fade in; then the stereo tap with the excursion stage on three
// devices (a bass channel and two plain ones), recorded from the sample-by-sample pass.
TEST(RenderKernel, ChainOutputIsBitExact) {
  EXPECT_EQ(chainFingerprint(2, 12), 0x5469c02d4be7e9c5ull) << std::hex << chainFingerprint(2, 12);
  EXPECT_EQ(chainFingerprint(6, 60), 0x7594df710de02a15ull) << std::hex << chainFingerprint(6, 60);
  EXPECT_EQ(chainFingerprint(2, 12, true), 0xe89e0ead6391249full) << std::hex << chainFingerprint(2, 12, true);
}

// A speaker that fails over ducks on the 5 ms gain glide instead of cutting, and one that heals
// comes back on it from silence, whether it ducked out or sat out from the first plan (the
// plan that first meets it failed leaves it out). The failed speaker stays in the plan with its
// gains at 0 and no pilot or truth rows; the other speaker never moves.
TEST(RenderKernel, FailoverDucksAndHealingReturnsOnTheGainGlide) {
  const auto args = [](std::set<std::string> failed) {
    RenderPlanArgs a = makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::R}}), makeDevice("s", {RoleSet{Role::L}})},
                                {{"a", 0}, {"s", 2}}, 5);
    a.pilotCarriers = {{"a", 19000}, {"s", 19500}};
    a.failedOver = std::move(failed);
    return a;
  };
  struct Trace {
    std::vector<float> s, a;
  };
  const auto render = [](const RenderPlan& plan, RenderFrontEnd& front, int calls, Trace& t) {
    TestABL in({{2, 256}}), out({{5, 256}});
    fillConstant(in, 0.5f, -0.25f);
    for (int i = 0; i < calls; ++i) {
      renderPlanBuffers(plan, in.view(), out.view(), front, 0, true, false);
      const AudioBuffer& b = out.buffer(0);
      for (uint32_t f = 0; f < b.frames(); ++f) {
        t.a.push_back(b.data[f * 5 + 2]);
        t.s.push_back(b.data[f * 5 + 4]);
      }
    }
  };
  const auto worstStep = [](const std::vector<float>& x, size_t from) {
    float w = 0;
    for (size_t i = std::max<size_t>(from, 1); i < x.size(); ++i) w = std::max(w, std::fabs(x[i] - x[i - 1]));
    return w;
  };
  // One step of the one-pole for the lane's 0.5, with room for rounding.
  const float glideStep = 0.5f * (1.f - std::exp(-1.f / 240.f)) * 1.01f;

  {  // fail, then heal, on carried state
    CarriedStates carried;
    RenderFrontEnd front(48000);
    Trace t;
    render(*buildRenderPlan(args({}), carried), front, 12, t);
    ASSERT_NEAR(t.s.back(), 0.5f, 1e-6);
    const size_t failAt = t.s.size();
    const auto failedPlan = buildRenderPlan(args({"s"}), carried);
    ASSERT_EQ(failedPlan->devices.size(), 2u);
    const DevicePlan& s = failedPlan->devices[1];
    EXPECT_EQ(s.channels[0].gainTarget, 0.f);
    EXPECT_TRUE(s.channels[0].state->failedOut);  // out of its side's layout lane count
    EXPECT_TRUE(s.pilot.empty());
    EXPECT_FALSE(failedPlan->devices[0].pilot.empty());
    EXPECT_EQ(failedPlan->truthByUID.count("s"), 0u);
    render(*failedPlan, front, 24, t);
    EXPECT_LE(worstStep(t.s, failAt), glideStep);
    EXPECT_LT(std::fabs(t.s.back()), 1e-6f);
    const size_t healAt = t.s.size();
    const auto healed = buildRenderPlan(args({}), carried);
    EXPECT_FALSE(healed->devices[1].channels[0].state->failedOut);
    render(*healed, front, 24, t);
    EXPECT_LE(worstStep(t.s, healAt - 1), glideStep);
    EXPECT_NEAR(t.s.back(), 0.5f, 1e-5);
    for (size_t i = failAt - 1; i < t.a.size(); ++i) ASSERT_EQ(t.a[i], t.a[failAt - 1]) << i;
  }
  {  // failed from the first plan: left out, then back from silence
    CarriedStates carried;
    RenderFrontEnd front(48000);
    Trace t;
    const auto first = buildRenderPlan(args({"s"}), carried);
    ASSERT_EQ(first->devices.size(), 1u);
    render(*first, front, 12, t);
    render(*buildRenderPlan(args({"s"}), carried), front, 4, t);  // still out: nothing to duck
    const size_t healAt = t.s.size();
    render(*buildRenderPlan(args({}), carried), front, 24, t);
    for (size_t i = 0; i < healAt; ++i) ASSERT_EQ(t.s[i], 0.f) << i;
    EXPECT_LE(worstStep(t.s, healAt - 1), glideStep);
    EXPECT_NEAR(t.s.back(), 0.5f, 1e-5);
  }
}

// A device muted mid-run (the next plan marks it not audible) reads silence on its meters from
// the first cycle of that plan and keeps reading it, with no allocation; the other device
// plays on. A device that returns reads its level again.
TEST(RenderKernel, MutedDeviceMetersReadSilence) {
  // The meters are checked in every build; the allocation count where allocations are counted.
  const bool counted = AllocationProbe::installed();
  CarriedStates carried;
  const auto planWith = [&](bool bAudible) {
    auto a = makeArgs({makeDevice("a", {RoleSet{Role::L}, RoleSet{Role::R}}),
                       makeDevice("b", {RoleSet{Role::L}, RoleSet{Role::R}})},
                      {{"a", 0}, {"b", 2}}, 4);
    a.state.devices[1].audible = bAudible;
    return buildRenderPlan(a, carried);
  };
  RenderFrontEnd front(48000);
  TestABL in({{2, 512}}), out({{4, 512}});
  fillConstant(in, 0.3f, 0.3f);
  const auto meters = [](const RenderPlan& plan, size_t device) {
    std::vector<float> levels{plan.devices[device].state->rms.load()};
    for (const ChannelPlan& ch : plan.devices[device].channels) levels.push_back(ch.state->rms.load());
    return levels;
  };
  uint64_t hostTime = 1000;
  auto playing = planWith(true);
  for (int cycle = 0; cycle < 8; ++cycle) renderPlanBuffers(*playing, in.view(), out.view(), front, hostTime++, true, false);
  for (float level : meters(*playing, 1)) ASSERT_GT(level, 0.01f);

  auto muted = planWith(false);
  ASSERT_EQ(muted->devices[1].state, playing->devices[1].state) << "the device keeps its carried state";
  for (int cycle = 0; cycle < 3; ++cycle) {
    const uint64_t before = AllocationProbe::threadCount();
    renderPlanBuffers(*muted, in.view(), out.view(), front, hostTime++, true, false);
    if (counted) {
      EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
    }
    for (float level : meters(*muted, 1)) EXPECT_EQ(level, 0.f) << "cycle " << cycle;
    EXPECT_GT(muted->devices[0].state->rms.load(), 0.01f);
  }

  auto back = planWith(true);
  for (int cycle = 0; cycle < 8; ++cycle) renderPlanBuffers(*back, in.view(), out.view(), front, hostTime++, true, false);
  EXPECT_GT(back->devices[1].state->rms.load(), 0.01f);
  REQUIRE_ALLOCATION_PROBE();
}
