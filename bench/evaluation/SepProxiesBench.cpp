// The synthetic voices of the separation evaluation: 10 s of the speech and the sung proxy
// (the evaluation makes several of each per run).
#include <benchmark/benchmark.h>

#include "evaluation/corpus/SeparationProxies.hpp"

namespace {

void BM_SpeechProxy10s(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SepCorpus::speechProxy(10, 6024900, 115));
}
BENCHMARK(BM_SpeechProxy10s)->Unit(benchmark::kMillisecond);

void BM_SungProxy10s(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SepCorpus::sungProxy(10, 7, 196));
}
BENCHMARK(BM_SungProxy10s)->Unit(benchmark::kMillisecond);

}  // namespace
