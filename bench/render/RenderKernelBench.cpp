// Cost of one render cycle of renderPlanBuffers (512 frames) for arrays of 1 to 8 stereo
// devices with alignment delay and a room-correction cascade, and of the same 8-device array
// with every switch on (separation 1, leveler, dynamic range control, dialogue enhance,
// ambience, exciter on a bass channel, limiter engaged); RenderCycleTuned is RenderCycle with
// every device tuned to a low limit that brings in the level-dependent excursion high-pass, as
// the playing program's voiced speakers are. Per-cycle time of the steady cycles (after a
// warm-up); not pass/fail.
#include <benchmark/benchmark.h>

#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

RenderPlanArgs arrayArgs(int devices, bool everything, bool tuned = false) {
  RenderPlanArgs a;
  a.totalOutputChannels = 2 + 2 * devices;
  for (int i = 0; i < devices; ++i) {
    DeviceRenderState d;
    d.uid = "dev" + std::to_string(i);
    const bool bass = everything && i == 0;
    d.channels = {ChannelRender{0, bass ? RoleSet{Role::C, Role::SUB} : RoleSet{Role::L}, 0.0},
                  ChannelRender{1, RoleSet{i % 2 ? Role::RR : Role::R}, 0.0}};
    d.dsp = DSPParams{everything ? 1.6 : 1.0, 0.8, everything ? 0.5 : 0.0, 0.0, 120.0, 0.0, 1.0};
    d.roomEQOn = true;
    d.presence = everything;
    if (tuned) d.tuneFLo = 80.0;
    a.state.devices.push_back(d);
    a.channelOffset[d.uid] = 2 * i;
    a.alignmentMs[d.uid] = 3.0 * i;
    a.roomEQ[d.uid] = RoomEQProfile::make(
        {BiquadDesign::peaking(48000, 1000, 6, 2), BiquadDesign::peaking(48000, 120, -4, 4)}, 48000);
  }
  a.state.roomEQ = true;
  a.state.separation = everything ? 1.0 : 0.0;
  a.state.comp = everything;
  a.heightVirtual = everything;
  a.ambienceAmount = everything ? 0.5 : 0.0;
  return a;
}

constexpr int kWarmUpCycles = 32;

// One timed cycle; a function of its own so that an instruction count can be limited to the
// steady cycles (valgrind --tool=callgrind --toggle-collect='*steadyCycle*': the function sits in
// an anonymous namespace, whose name leads its own).
[[gnu::noinline]] void steadyCycle(const RenderPlan& plan, const AudioBufferListView& in,
                                   const AudioBufferListView& out, RenderFrontEnd& front) {
  renderPlanBuffers(plan, in, out, front, 1, true, false);
}

void runCycles(benchmark::State& state, int devices, bool everything, bool tuned = false) {
  CarriedStates carried;
  auto plan = buildRenderPlan(arrayArgs(devices, everything, tuned), carried);
  RenderFrontEnd front(48000);
  front.levelerEnabled = everything;
  front.dialogEnhance = everything ? 1.f : 0.f;
  front.ambActive = everything;
  TestABL in({{2, 512}}), out({{uint32_t(plan->totalOutputChannels), 512}});
  for (uint32_t i = 0; i < 1024; ++i) in.buffer(0).data[i] = float(i % 97) / 97.f - 0.5f;
  // The first cycles start the histories, the bus and the limiter: they run before the timing.
  for (int i = 0; i < kWarmUpCycles; ++i) renderPlanBuffers(*plan, in.view(), out.view(), front, 1, true, false);
  for (auto _ : state) {
    steadyCycle(*plan, in.view(), out.view(), front);
    benchmark::DoNotOptimize(out.buffer(0).data);
  }
  state.SetItemsProcessed(state.iterations() * 512);
}

void BM_RenderCycle(benchmark::State& state) { runCycles(state, int(state.range(0)), false); }
BENCHMARK(BM_RenderCycle)->Arg(1)->Arg(4)->Arg(8);

void BM_RenderCycleTuned(benchmark::State& state) { runCycles(state, int(state.range(0)), false, true); }
BENCHMARK(BM_RenderCycleTuned)->Arg(1)->Arg(2)->Arg(8);

void BM_RenderCycleEverythingOn(benchmark::State& state) { runCycles(state, 8, true); }
BENCHMARK(BM_RenderCycleEverythingOn);

}  // namespace
