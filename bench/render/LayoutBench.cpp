// Costs of the positional layout path: one 512-sample block of a lane's velvet-noise filter
// (full band and band-limited), one layout decision of the five-front room, and one 512-frame
// render cycle of that room engaged (every step-5 bit on), ramping with its glide value e pinned at
// 0.5 (both compositions every sample), and with the layout switch off; and the same room and its
// close-pair variant (L2 drawn at −24°, 6° from L: the pair allpass on both) engaged with every
// step-5 bit and with none. Every cycle includes the front end.
// Per-call times; not pass/fail.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <vector>

#include "render/EngineCore.hpp"
#include "render/LayoutDecision.hpp"
#include "render/LayoutDiffuse.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

// R5; l2Deg moves L2 (default: the law's inner angle).
EngineState fiveFronts(double l2Deg = -LayoutLaw::a16()) {
  EngineState s;
  s.separation = 1;
  const double a16 = LayoutLaw::a16();
  const std::pair<const char*, std::pair<Role, double>> devs[] = {
      {"L", {Role::L, -30}}, {"L2", {Role::L, l2Deg}}, {"C", {Role::C, 0}},
      {"R2", {Role::R, a16}}, {"R", {Role::R, 30}}};
  for (const auto& [uid, ra] : devs) {
    DeviceRenderState d;
    d.uid = uid;
    d.channels = {ChannelRender{0, RoleSet{ra.first}, 0}};
    d.azimuthDeg = ra.second;
    d.azimuthSource = AzimuthSource::drawn;
    s.devices.push_back(d);
  }
  return s;
}

void BM_DiffuseApply(benchmark::State& state) {
  const bool band = state.range(0) != 0;
  const LayoutDiffuse::Filter f = LayoutDiffuse::design(LayoutDiffuse::channelSeed("dev", 0), 48000);
  std::vector<float> ring(2 * LayoutDiffuse::kRing, 0.f), in(512), out(512), tail(512);
  for (int i = 0; i < 512; ++i) in[size_t(i)] = std::sin(0.01f * float(i));
  int at = 0;
  float lp = 0;
  for (auto _ : state) {
    LayoutDiffuse::push(ring.data(), at, in.data(), 512);
    LayoutDiffuse::apply(ring.data(), at, 512, f.delays.data(),
                         (band ? f.gainsBand : f.gainsFull).data(), f.count, f.split, f.lpA, band, lp,
                         out.data(), tail.data());
    benchmark::DoNotOptimize(out.data());
    at = (at + 512) % LayoutDiffuse::kRing;
  }
}
BENCHMARK(BM_DiffuseApply)->Arg(0)->Arg(1);

void BM_LayoutDecide(benchmark::State& state) {
  const EngineState s = fiveFronts();
  for (auto _ : state) benchmark::DoNotOptimize(layoutDecide(s, {}, true, false, nullptr, 1.9));
}
BENCHMARK(BM_LayoutDecide);

// 512-frame render cycles of a room after the bus warm-up and the engage glide.
void cycles(benchmark::State& state, const EngineState& room, bool on, uint8_t step5, std::optional<float> freeze) {
  RenderPlanArgs a;
  a.state = room;
  for (size_t i = 0; i < room.devices.size(); ++i) a.channelOffset[room.devices[i].uid] = int(i);
  a.totalOutputChannels = int(room.devices.size()) + 2;
  a.layoutRender = on;
  CarriedStates carried;
  EngineCore core;
  auto front = std::make_shared<RenderFrontEnd>(48000);
  front->layoutStep5 = step5;
  front->harnessRampFreeze = freeze;
  core.installFront(front);
  core.publish(buildRenderPlan(a, carried));
  TestABL in({{2, 512}}), out({{uint32_t(a.totalOutputChannels), 512}});
  float* d = in.buffer(0).data;
  for (int f = 0; f < 512; ++f) d[2 * f] = d[2 * f + 1] = 0.1f * std::sin(0.05f * float(f));
  for (int i = 0; i < 120; ++i) core.render(in.view(), out.view(), 0, false);
  for (auto _ : state) core.render(in.view(), out.view(), 0, false);
}

// Arg 0: switch off; 1: engaged; 2: ramping, e pinned at 0.5.
void BM_LayoutCycle(benchmark::State& state) {
  cycles(state, fiveFronts(), state.range(0) != 0, 7,
         state.range(0) == 2 ? std::optional<float>(0.5f) : std::nullopt);
}
BENCHMARK(BM_LayoutCycle)->ArgName("off_engaged_pinned")->Arg(0)->Arg(1)->Arg(2);

// R5 (close_pair 0) or R5c (1) engaged, with every step-5 bit (7) or none (0).
void BM_LayoutStep5(benchmark::State& state) {
  cycles(state, fiveFronts(state.range(0) != 0 ? -24.0 : -LayoutLaw::a16()), true, uint8_t(state.range(1)),
         std::nullopt);
}
BENCHMARK(BM_LayoutStep5)->ArgNames({"close_pair", "step5"})->Args({0, 7})->Args({0, 0})->Args({1, 7})->Args({1, 0});

}  // namespace
