// One separation-evaluation case's bus work: the probe run over a 10 s case and the shadow
// filter of its two parts (placed source and bed).
#include <benchmark/benchmark.h>

#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SepShadow.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"

namespace {

void BM_ProbeAndTwoShadows10s(benchmark::State& state) {
  const SepCorpus::Case c = SepCorpus::panned(
      SepCorpus::Source{"speech", SepCorpus::speechProxy(10, 6024900, 115), "synthetic"}, 10,
      SepCorpus::ambience(10, 31), -6, "speech");
  for (auto _ : state) {
    const SepBusProbe probe = SepBusProbe::run(c.l, c.r, false);
    benchmark::DoNotOptimize(SepShadow::filter(c.pL, c.pR, probe));
    benchmark::DoNotOptimize(SepShadow::filter(c.aL, c.aR, probe));
  }
}
BENCHMARK(BM_ProbeAndTwoShadows10s)->Unit(benchmark::kMillisecond);

}  // namespace
