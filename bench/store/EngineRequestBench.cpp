// Cost of one slider movement's hand-over: a fresh engine request built from the store and the
// live update to the engine (a recording engine, so the figure is the store's side), for arrays
// of 8 and 32 speakers with 6 routed channels each.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchStore.hpp"

namespace {

void BM_EngineStateAndApplyLive(benchmark::State& state) {
  BenchStore bench;
  auto& engine = bench.engine;
  auto& store = bench.store;
  store->speakers.set(benchSpeakers(static_cast<int>(state.range(0)), [](int) { return 6; }));
  store->layoutFree.set(true);
  store->live.set(true);
  for (auto _ : state) {
    engine->applyLive(store->engineState());
    engine->clearCalls();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineStateAndApplyLive)->Arg(8)->Arg(32);

}  // namespace
