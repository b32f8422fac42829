// The metrics' share of a golden run: the lane figures with metrics of one seven-lane case
// (F5, "dlg", separation 1), rendered once outside the timed loop.
#include <benchmark/benchmark.h>

#include "evaluation/layout/LayoutGoldenLanes.hpp"

namespace {

void BM_FiguresWithMetricsSevenLanes(benchmark::State& state) {
  const LayoutGolden::Fixture& f5 = LayoutGolden::fixtures()[4];
  const LayoutGolden::Programme dlg = LayoutGolden::programmes().front();
  const LayoutGolden::CaseRun run = LayoutGolden::runCase(f5, dlg, 1, false);
  for (auto _ : state) {
    auto figs = LayoutGolden::figures(f5, dlg, 1, run.lanes, true);
    benchmark::DoNotOptimize(figs);
  }
}
BENCHMARK(BM_FiguresWithMetricsSevenLanes)->Unit(benchmark::kMillisecond);

}  // namespace
