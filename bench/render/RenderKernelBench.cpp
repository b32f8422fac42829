// Cost of one render cycle of renderPlanBuffers (512 frames) for arrays of 1 to 8 stereo
// devices with alignment delay and a room-correction cascade. Per-cycle time; not pass/fail.
#include <benchmark/benchmark.h>

#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

void BM_RenderCycle(benchmark::State& state) {
  const int devices = int(state.range(0));
  RenderPlanArgs a;
  a.totalOutputChannels = 2 + 2 * devices;
  for (int i = 0; i < devices; ++i) {
    DeviceRenderState d;
    d.uid = "dev" + std::to_string(i);
    d.channels = {ChannelRender{0, RoleSet{Role::L}, 0.0}, ChannelRender{1, RoleSet{Role::R}, 0.0}};
    d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
    d.roomEQOn = true;
    a.state.devices.push_back(d);
    a.channelOffset[d.uid] = 2 * i;
    a.alignmentMs[d.uid] = 3.0 * i;
    a.roomEQ[d.uid] = RoomEQProfile::make(
        {BiquadDesign::peaking(48000, 1000, 6, 2), BiquadDesign::peaking(48000, 120, -4, 4)}, 48000);
  }
  a.state.roomEQ = true;
  CarriedStates carried;
  auto plan = buildRenderPlan(a, carried);
  RenderFrontEnd front(48000);
  TestABL in({{2, 512}}), out({{uint32_t(a.totalOutputChannels), 512}});
  for (uint32_t i = 0; i < 1024; ++i) in.buffer(0).data[i] = float(i % 97) / 97.f - 0.5f;
  for (auto _ : state) {
    renderPlanBuffers(*plan, in.view(), out.view(), front, 1, true, false);
    benchmark::DoNotOptimize(out.buffer(0).data);
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_RenderCycle)->Arg(1)->Arg(4)->Arg(8);

}  // namespace
