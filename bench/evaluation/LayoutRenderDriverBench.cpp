// The offline layout render driver's bookkeeping: one driver call over 5 s of the engaged
// five-front room at separation 1, against the same 469 bare render calls of the same plan
// with the input copied in. The layout instruments make thousands of renders. Per-render
// times; not pass/fail.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "render/LayoutDecision.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

// 240000 frames, which the bare loop covers in 469 blocks of 512: 468 full ones reach frame
// 239616, and the last holds the remaining 384.
constexpr int kFrames = 5 * 48000;

// Two left lanes, a centre and two right lanes, placed symmetrically: the outer pair at 30 degrees
// either side, the inner pair at the angle a16() gives. Both benchmarks use this room, so their
// times compare.
std::vector<LayoutDev> fiveFronts() {
  const double a = LayoutLaw::a16();
  return {LayoutDev{"L", {{Role::L}}, 30, false, -30.0}, LayoutDev{"L2", {{Role::L}}, 30, false, -a},
          LayoutDev{"C", {{Role::C}}, 30, false, 0.0}, LayoutDev{"R2", {{Role::R}}, 30, false, a},
          LayoutDev{"R", {{Role::R}}, 30, false, 30.0}};
}

// Fixed sine mixtures, different in the two channels, so that every run renders the same samples.
// Neither channel exceeds 0.25 in magnitude.
LayoutInput programme() {
  LayoutInput in;
  in.chans.assign(2, std::vector<float>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    in.chans[0][size_t(i)] = 0.2f * std::sin(0.031f * float(i)) + 0.05f * std::sin(0.0007f * float(i * 7));
    in.chans[1][size_t(i)] = 0.2f * std::sin(0.017f * float(i)) - 0.05f * std::sin(0.0011f * float(i * 3));
  }
  return in;
}

void BM_DriverRenderFiveSeconds(benchmark::State& state) {
  const auto devs = fiveFronts();
  const LayoutInput in = programme();
  LayoutRenderOpts o;
  o.on = true;
  for (auto _ : state) {
    auto r = HarnessSelfTest::layoutRenderEx(devs, in, 1.0, {}, 0, LayoutLeg::all, {}, 0, true,
                                             false, o);
    benchmark::DoNotOptimize(r.lanes.data());
  }
}
BENCHMARK(BM_DriverRenderFiveSeconds)->Unit(benchmark::kMillisecond);

void BM_BareRenderFiveSeconds(benchmark::State& state) {
  const auto devs = fiveFronts();
  const LayoutInput in = programme();
  const auto lo = HarnessSelfTest::layoutOffsets(devs);
  for (auto _ : state) {
    // The plan, its memories and the front end are made anew in each iteration, so no render
    // starts from the state the previous one left. This set-up is kept out of the time; the driver
    // benchmark, in contrast, times its whole call.
    state.PauseTiming();
    RenderPlanArgs a =
        HarnessSelfTest::layoutPlanArgs(HarnessSelfTest::layoutState(devs, 1.0, false, false), lo, 2, true, 0);
    a.layoutRender = true;
    CarriedStates carried;
    LayoutMemory memory;
    LayoutRampMemory ramp;
    auto plan = buildRenderPlan(a, carried, &memory, &ramp);
    RenderFrontEnd front(48000);
    // Both flags take the plan's own layoutEngaged before the first block, so the front end and
    // the plan agree from the first frame.
    front.bus.sectorFlag.store(plan->layoutEngaged);
    front.bus.sectorRenderFlag.store(plan->layoutEngaged);
    TestABL inBuf({{2, 512}}), out({{uint32_t(a.totalOutputChannels), 512}});
    state.ResumeTiming();
    for (int p = 0; p < kFrames; p += 512) {
      float* d = inBuf.buffer(0).data;
      for (int i = 0; i < 512; ++i) {
        // Frames past the end of the input are written as silence: the last block starts at 239616
        // and gets 384 input frames and 128 zeros. This copy is timed along with the render.
        const bool inside = p + i < kFrames;
        d[2 * i] = inside ? in.chans[0][size_t(p + i)] : 0.f;
        d[2 * i + 1] = inside ? in.chans[1][size_t(p + i)] : 0.f;
      }
      renderPlanBuffers(*plan, inBuf.view(), out.view(), front, 0, true, false);
      benchmark::DoNotOptimize(out.buffer(0).data);
    }
  }
}
BENCHMARK(BM_BareRenderFiveSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
