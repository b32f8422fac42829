#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "render/LayoutDecision.hpp"
#include "support/AllocationProbeGuard.hpp"

using namespace HarnessSelfTest;

namespace {

LayoutInput noiseInput(int frames, int channels = 2, uint32_t seed = 5, float rms = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.f, rms);
  LayoutInput in;
  in.chans.assign(size_t(channels), std::vector<float>(size_t(frames)));
  for (auto& c : in.chans) {
    for (float& x : c) x = g(rng);
  }
  return in;
}

LayoutDev dev(const std::string& uid, std::vector<std::vector<Role>> chans,
              std::optional<double> az = std::nullopt) {
  return LayoutDev{uid, std::move(chans), 30, false, az};
}

std::vector<LayoutDev> stereoPair() { return {dev("L", {{Role::L}}), dev("R", {{Role::R}})}; }

std::vector<LayoutDev> r5() {
  const double a = LayoutLaw::a16();
  return {dev("L", {{Role::L}}, -30), dev("L2", {{Role::L}}, -a), dev("C", {{Role::C}}, 0),
          dev("R2", {{Role::R}}, a), dev("R", {{Role::R}}, 30)};
}

LayoutRenderResult render(const std::vector<LayoutDev>& devs, const LayoutInput& in, int skip = 0,
                          const LayoutRenderOpts& o = {}, double separation = 0,
                          LayoutLeg leg = LayoutLeg::all, double ambience = 0) {
  return layoutRenderEx(devs, in, separation, {}, ambience, leg, {}, skip, true, false, o);
}

}  // namespace

// At neutral settings a lane is its input channel delayed by exactly 1,536 samples, which the
// trim of skip + 768 turns into delivered d = input skip - 768 + d.
TEST(LayoutRenderDriver, NeutralLanesAreTheInputBitForBit) {
  const LayoutInput in = noiseInput(120000);
  for (int skip : {24000, 0, 96000}) {
    const LayoutRenderResult r = render(stereoPair(), in, skip);
    ASSERT_EQ(r.lanes.size(), 2u);
    for (int lane = 0; lane < 2; ++lane) {
      const auto& got = r.lanes[size_t(lane)];
      ASSERT_EQ(got.size(), size_t(120000 - skip - 768)) << skip;
      for (size_t d = 0; d < got.size(); ++d) {
        const long i = long(skip) - 768 + long(d);
        const float want = i < 0 ? 0.f : in.chans[size_t(lane)][size_t(i)];
        ASSERT_EQ(std::bit_cast<uint32_t>(got[d]), std::bit_cast<uint32_t>(want))
            << "skip " << skip << " lane " << lane << " d " << d << " got " << got[d] << " want " << want;
      }
    }
  }
}

TEST(LayoutRenderDriver, CallsPaddingAndTrim) {
  const LayoutInput in = noiseInput(1000);
  LayoutRenderOpts o;
  o.timing = o.captureBus = o.traceRamp = true;
  const LayoutRenderResult r = render(stereoPair(), in, 0, o);
  EXPECT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.counters.size(), 2u);
  EXPECT_EQ(r.counters[1], r.counters[0] + 1);
  EXPECT_EQ(r.kernelNs.size(), 2u);
  EXPECT_EQ(r.eTrace.size(), 1000u);
  EXPECT_EQ(r.bus.size(), 14u);
  for (const char* key : {"PL", "PR", "DL", "DR", "S-2", "S0", "S2", "S-2R", "S2R"}) {
    ASSERT_TRUE(r.bus.count(key)) << key;
    EXPECT_EQ(r.bus.at(key).size(), 1000u) << key;
  }
  for (const auto& lane : r.lanes) EXPECT_EQ(lane.size(), 1000u - 768u);
  EXPECT_EQ(r.laneKeys, (std::vector<std::string>{"L#0", "R#0"}));

  const LayoutRenderResult whole = render(stereoPair(), in, -768);
  for (const auto& lane : whole.lanes) EXPECT_EQ(lane.size(), 1000u);
  // Without the options the lists stay empty.
  EXPECT_TRUE(whole.kernelNs.empty());
  EXPECT_TRUE(whole.bus.empty());
  EXPECT_TRUE(whole.eTrace.empty());
  EXPECT_FALSE(whole.mallocs.hooked);
  EXPECT_EQ(whole.mallocs.calls, 0);
  // A trim longer than the render leaves empty lanes.
  const LayoutRenderResult past = render(stereoPair(), in, 400);
  for (const auto& lane : past.lanes) EXPECT_TRUE(lane.empty());
}

TEST(LayoutRenderDriver, NoDevicesAndNoFrames) {
  const LayoutRenderResult r = render({}, noiseInput(2000));
  EXPECT_TRUE(r.lanes.empty());
  EXPECT_TRUE(r.laneKeys.empty());
  EXPECT_TRUE(r.discCur.empty());
  EXPECT_EQ(r.blocks.size(), 4u);

  const LayoutRenderResult none = render(stereoPair(), LayoutInput{});
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_EQ(none.limiterMin, 1.f);
  EXPECT_FALSE(none.discEngage);
  EXPECT_FALSE(none.lfBlock);
  EXPECT_EQ(none.discDrops, 0);
  EXPECT_EQ(none.mallocs, LayoutMallocs{});
  ASSERT_EQ(none.lanes.size(), 2u);
  EXPECT_TRUE(none.lanes[0].empty());
}

// A device that joins at 700 (by a move or by an event) sounds from the call at 1024: its
// stale state starts with an empty limiter delay, so its lane carries input k - 1536 from
// output sample 1024 + 768 on and is silent before.
TEST(LayoutRenderDriver, TimedDevicesApplyAtTheNextCall) {
  const LayoutInput in = noiseInput(4096);
  const std::vector<LayoutDev> joined = {dev("L", {{Role::L}}), dev("X", {{Role::L}})};
  LayoutRenderOpts byMove;
  byMove.moves = {LayoutMove{700, joined}};
  LayoutRenderOpts byEvent;
  LayoutEvent e;
  e.at = 700;
  e.devs = joined;
  byEvent.events = {e};
  for (const LayoutRenderOpts& o : {byMove, byEvent}) {
    const LayoutRenderResult r = render({dev("L", {{Role::L}})}, in, -768, o);
    ASSERT_EQ(r.laneKeys, (std::vector<std::string>{"L#0", "X#0"}));
    EXPECT_EQ(r.discCur.size(), 1u);  // only the devs argument's channels
    EXPECT_EQ(r.dirtyAt.size(), o.events.size());
    const auto& x = r.lanes[1];
    for (size_t k = 0; k < x.size(); ++k) {
      const float want = k < 1792 ? 0.f : in.chans[0][k - 1536];
      ASSERT_EQ(x[k], want) << k;
    }
  }
}

// An engaged room switched off live: the switch-off plan carries the fade-out rows, and the
// next rebuild, 4 calls into the glide out, keeps them while the report it reads may show that
// glide running: the live one and one a call old (that plan, e > 0), one from before the
// switch-off (the engaged plan: the kernel had not rendered the switch-off plan yet), one
// without its generation (judged by e > 0). Only no report at all (0, 0) drops them.
TEST(LayoutRenderDriver, KernelReadChoosesTheReportARebuildSees) {
  const LayoutInput in = noiseInput(48000 * 3, 2, 9, 0.05f);
  const int off = 512 * 188, again = off + 2048;
  struct Case {
    std::optional<LayoutKernelRead> read;
    bool rowsKept;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{LayoutKernelRead{0, false}, true},
                        Case{LayoutKernelRead{1, false}, true}, Case{LayoutKernelRead{5, false}, true},
                        Case{LayoutKernelRead{1000, false}, false}, Case{LayoutKernelRead{0, true}, true}}) {
    LayoutRenderOpts o;
    o.on = true;
    LayoutEvent switchOff;
    switchOff.at = off;
    switchOff.on = false;
    LayoutEvent rebuild;
    rebuild.at = again;
    rebuild.kernelRead = c.read;
    o.events = {switchOff, rebuild};
    const LayoutRenderResult r = render(r5(), in, 0, o, 1.0);
    const size_t offCall = size_t(off / 512), againCall = size_t(again / 512);
    ASSERT_TRUE(r.blocks[offCall - 1] & kBlockEngaged);
    ASSERT_TRUE(r.blocks[offCall - 1] & kBlockRampFull);
    EXPECT_FALSE(r.blocks[offCall] & kBlockEngaged);
    EXPECT_TRUE(r.planRows[offCall]);
    EXPECT_EQ(r.planGens[againCall], r.planGens[offCall] + 1);
    EXPECT_EQ(r.planRows[againCall], c.rowsKept)
        << (c.read ? c.read->staleCalls : -1) << " " << (c.read && c.read->ignoreGen);
    // The kernel reports the generation of the plan it rendered.
    for (size_t k = 0; k < r.kernelGens.size(); ++k) ASSERT_EQ(r.kernelGens[k], r.planGens[k]) << k;
  }
}

TEST(LayoutRenderDriver, ClearAndDirtyDevices) {
  const LayoutInput in = noiseInput(48000 * 2, 2, 3, 0.05f);
  const int at = 48000 + 512 * 4;
  auto withClears = [&](std::vector<std::optional<std::set<std::string>>> clears) {
    LayoutRenderOpts o;
    o.on = true;
    for (const auto& cl : clears) {
      LayoutEvent e;
      e.at = at;
      e.clear = cl;
      o.events.push_back(e);
    }
    return render(r5(), in, 0, o, 1.0).dirtyAt;
  };
  const std::vector<std::string> all = {"C", "L", "L2", "R", "R2"};
  auto d = withClears({std::set<std::string>{}, std::set<std::string>{"L2", "nobody"},
                       std::set<std::string>{"*"}, std::nullopt});
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], all);  // sorted, before the event
  EXPECT_EQ(d[1], all);  // the empty clear cleared nothing
  EXPECT_EQ(d[2], (std::vector<std::string>{"C", "L", "R", "R2"}));
  EXPECT_TRUE(d[3].empty());
}

TEST(LayoutRenderDriver, EqualArgumentsRenderEqualResults) {
  const LayoutInput in = noiseInput(48000 * 2, 2, 4, 0.05f);
  LayoutRenderOpts o;
  o.on = true;
  o.timing = o.captureBus = o.traceRamp = true;
  o.step5 = 7;
  LayoutEvent e;
  e.at = 60000;
  e.on = false;
  o.events = {e};
  const LayoutRenderResult a = render(r5(), in, 1000, o, 1.0);
  const LayoutRenderResult b = render(r5(), in, 1000, o, 1.0);
  auto bits = [](const std::vector<std::vector<float>>& lanes) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& l : lanes) {
      out.emplace_back();
      for (float x : l) out.back().push_back(std::bit_cast<uint32_t>(x));
    }
    return out;
  };
  EXPECT_EQ(bits(a.lanes), bits(b.lanes));
  EXPECT_EQ(std::bit_cast<uint32_t>(a.limiterMin), std::bit_cast<uint32_t>(b.limiterMin));
  auto floatBits = [](const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
    return out;
  };
  EXPECT_EQ(floatBits(a.discCur), floatBits(b.discCur));
  EXPECT_EQ(a.discEngage, b.discEngage);
  EXPECT_EQ(a.discDrops, b.discDrops);
  EXPECT_EQ(a.lfFrom, b.lfFrom);
  EXPECT_EQ(a.lfBlock, b.lfBlock);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.laneKeys, b.laneKeys);
  EXPECT_EQ(a.dirtyAt, b.dirtyAt);
  EXPECT_EQ(a.bus, b.bus);
  EXPECT_EQ(a.rampPos, b.rampPos);
  EXPECT_EQ(a.eTrace, b.eTrace);
  EXPECT_EQ(a.planGens, b.planGens);
  EXPECT_EQ(a.planRows, b.planRows);
  EXPECT_EQ(a.kernelGens, b.kernelGens);
  EXPECT_EQ(a.kernelNs.size(), b.kernelNs.size());
  ASSERT_TRUE(a.lfBlock);
  EXPECT_EQ(*a.lfFrom, *a.lfBlock - 1000);

  // The counters of two renders differ by a constant (each front end counts from its own
  // epoch) and rise by one per call; a glide record's start block is the counter of the call
  // it started in.
  ASSERT_EQ(a.counters.size(), b.counters.size());
  const uint64_t shift = b.counters[0] - a.counters[0];
  for (size_t k = 0; k < a.counters.size(); ++k) {
    EXPECT_EQ(b.counters[k] - a.counters[k], shift);
    if (k) {
      EXPECT_EQ(a.counters[k], a.counters[k - 1] + 1);
    }
  }
  int glides = 0;
  for (size_t k = 0; k < a.rampRec.size(); ++k) {
    const uint64_t w = a.rampRec[k];
    if (!(w >> 63) || (k > 0 && w == a.rampRec[k - 1])) continue;
    ++glides;
    EXPECT_EQ(w & ((uint64_t(1) << 61) - 1), a.counters[k]) << k;
    EXPECT_EQ(b.rampRec[k] - w, shift);
  }
  EXPECT_EQ(glides, 2);  // the engage and the switch-off
}

// Each isolated leg renders its own share; the legs sum back to the whole plan.
TEST(LayoutRenderDriver, LegsSumToTheWhole) {
  const LayoutInput in = noiseInput(24000, 2, 11, 0.05f);
  const std::vector<LayoutDev> lrc = {dev("L", {{Role::L}}), dev("R", {{Role::R}}), dev("C", {{Role::C}})};
  const std::vector<LayoutDev> five = {dev("L", {{Role::L}}), dev("R", {{Role::R}}), dev("C", {{Role::C}}),
                                       dev("RL", {{Role::RL}}), dev("RR", {{Role::RR}})};
  struct Case {
    std::vector<LayoutDev> devs;
    double separation, ambience;
  };
  for (const Case& c : {Case{lrc, 0, 0}, Case{lrc, 1, 0}, Case{five, 1, 1}}) {
    const LayoutRenderResult whole = render(c.devs, in, 0, {}, c.separation, LayoutLeg::all, c.ambience);
    std::vector<std::vector<double>> sum(whole.lanes.size());
    for (size_t j = 0; j < sum.size(); ++j) sum[j].assign(whole.lanes[j].size(), 0.0);
    for (LayoutLeg leg : allLayoutLegs) {
      if (leg == LayoutLeg::all) continue;
      const LayoutRenderResult part = render(c.devs, in, 0, {}, c.separation, leg, c.ambience);
      for (size_t j = 0; j < sum.size(); ++j) {
        for (size_t k = 0; k < sum[j].size(); ++k) sum[j][k] += part.lanes[j][k];
      }
    }
    double worst = 0, energy = 0;
    for (size_t j = 0; j < sum.size(); ++j) {
      for (size_t k = 0; k < sum[j].size(); ++k) {
        worst = std::max(worst, std::fabs(sum[j][k] - whole.lanes[j][k]));
        energy += double(whole.lanes[j][k]) * whole.lanes[j][k];
      }
    }
    EXPECT_LT(worst, 1e-6) << c.devs.size() << " sep " << c.separation;
    EXPECT_GT(energy, 1.0);
  }
}

TEST(LayoutRenderDriver, EngagedRoomAllocatesNothingInItsCalls) {
  REQUIRE_ALLOCATION_PROBE();
  LayoutRenderOpts o;
  o.on = true;
  o.mallocCount = true;
  o.step5 = 7;
  const LayoutInput in = noiseInput(48000 * 2, 2, 6, 0.05f);
  const LayoutRenderResult r = render(r5(), in, 0, o, 1.0, LayoutLeg::all, 0.5);
  ASSERT_TRUE(r.lfBlock);
  EXPECT_TRUE(r.mallocs.hooked);
  EXPECT_EQ(r.mallocs.calls, int(r.blocks.size()));
  EXPECT_EQ(r.mallocs.allocs, 0);
  EXPECT_EQ(r.mallocs.frees, 0);

  o.mallocFrom = 1000;
  const LayoutRenderResult late = render(r5(), in, 0, o, 1.0);
  EXPECT_EQ(late.mallocs, LayoutMallocs{});
}

TEST(LayoutRenderDriver, OffsetsStateAndGainA) {
  const LayoutOffsets lo = layoutOffsets({dev("a", {{Role::L}, {Role::R}}), dev("b", {{Role::C}}),
                                          dev("a", {{Role::L}})});
  EXPECT_EQ(lo.lanes, 4);
  EXPECT_EQ(lo.offsets, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));

  const EngineState s = layoutState({dev("a", {{Role::L, Role::SUB}, {}}, -12.5), dev("b", {{Role::C}})},
                                    0.5, true, true);
  EXPECT_EQ(s.master, 1.0);
  EXPECT_EQ(s.separation, 0.5);
  EXPECT_TRUE(s.comp);
  EXPECT_TRUE(s.levelerOn);
  EXPECT_TRUE(s.additiveMix);
  EXPECT_TRUE(s.lfeCinema);
  EXPECT_FALSE(s.roomEQ || s.syncTracking || s.levelerFullLoud || s.heightVirtual);
  ASSERT_EQ(s.devices.size(), 2u);
  const DeviceRenderState& a = s.devices[0];
  ASSERT_EQ(a.channels.size(), 2u);
  EXPECT_EQ(a.channels[0], (ChannelRender{0, RoleSet{Role::L, Role::SUB}, 0.0}));
  EXPECT_TRUE(a.channels[1].roles.empty());
  EXPECT_EQ(a.dsp, (DSPParams{1, 1, 0, 0, 140, 0, 1}));
  EXPECT_TRUE(a.presence && a.roomEQOn && a.audible);
  EXPECT_EQ(a.azimuthSource, AzimuthSource::drawn);
  EXPECT_FALSE(s.devices[1].azimuthSource);

  EXPECT_EQ(layoutPlanGainA(), float(std::exp(-1.0 / (0.005 * 48000))));
}

// The front end's options are applied to every front end the driver makes, the one a restart
// makes included; a restart's front end counts blocks from an epoch of its own.
TEST(LayoutRenderDriver, RestartMakesAFrontEndWithTheOptions) {
  LayoutRenderOpts o;
  o.on = true;
  o.traceRamp = true;
  o.rampFreeze = 0.25f;
  LayoutEvent restart;
  restart.at = 150 * 512;
  restart.restart = true;
  o.events = {restart};
  const LayoutRenderResult r = render(r5(), noiseInput(200 * 512, 2, 8, 0.05f), 0, o, 1.0);
  ASSERT_EQ(r.eTrace.size(), size_t(200 * 512));
  for (size_t i = 0; i < r.eTrace.size(); ++i) ASSERT_EQ(r.eTrace[i], 0.25f) << i;
  EXPECT_NE(r.counters[150], r.counters[149] + 1);
  EXPECT_EQ(r.counters[151], r.counters[150] + 1);
  ASSERT_EQ(r.dirtyAt.size(), 1u);
}

// A schedule entry and an event's failed set rebuild the plan before the call at their
// position: the lanes are those of the plain render up to that call and differ after it.
TEST(LayoutRenderDriver, FailedSetsApplyFromTheirCall) {
  const LayoutInput in = noiseInput(8192);
  const std::vector<LayoutDev> devs = {dev("L", {{Role::L}}), dev("C", {{Role::C}}), dev("R", {{Role::R}})};
  const LayoutRenderResult plain = layoutRenderEx(devs, in, 0, {}, 0, LayoutLeg::all, {}, -768, true, false, {});
  const LayoutRenderResult scheduled =
      layoutRenderEx(devs, in, 0, {}, 0, LayoutLeg::all, {LayoutScheduleEntry{1000, {"C"}}}, -768, true, false, {});
  LayoutRenderOpts o;
  LayoutEvent e;
  e.at = 1000;
  e.failed = std::set<std::string>{"C"};
  o.events = {e};
  const LayoutRenderResult evented = layoutRenderEx(devs, in, 0, {}, 0, LayoutLeg::all, {}, -768, true, false, o);
  for (const LayoutRenderResult* r : {&scheduled, &evented}) {
    bool differs = false;
    for (size_t j = 0; j < 3; ++j) {
      for (size_t k = 0; k < plain.lanes[j].size(); ++k) {
        if (k < 1024) {
          ASSERT_EQ(r->lanes[j][k], plain.lanes[j][k]) << j << " " << k;
        } else {
          differs = differs || r->lanes[j][k] != plain.lanes[j][k];
        }
      }
    }
    EXPECT_TRUE(differs);
  }
}
