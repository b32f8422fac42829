// The 2f-model quality estimate: one minute of stereo audio (a programme against a low-passed
// copy). The time per iteration is the computation per minute of stereo audio.
#include <benchmark/benchmark.h>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/metrics/Peaq2f.hpp"

namespace {

void BM_Peaq2fScoreStereoMinute(benchmark::State& state) {
  const Harness::Item item = Harness::orchestralWide(60 * 48000, 48000);
  const std::vector<std::vector<float>> ref = {item.l, item.r};
  const std::vector<std::vector<float>> test = {Harness::onePoleLP(item.l, 0.5f), Harness::onePoleLP(item.r, 0.5f)};
  for (auto _ : state) benchmark::DoNotOptimize(Peaq2f::score(ref, test));
}
BENCHMARK(BM_Peaq2fScoreStereoMinute)->Unit(benchmark::kMillisecond);

}  // namespace
