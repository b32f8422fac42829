// The subject cut-out of a 3000 × 3000 cover with our flat-backdrop masker: it runs once per
// new cover, on the subject-lift queue.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/image/ImageDraw.hpp"
#include "remote/FlatBackdropMasker.hpp"
#include "remote/SubjectLift.hpp"

namespace {

void BM_SubjectLiftCompute3000(benchmark::State& state) {
  Image cover(3000, 3000, 0xE6E1DAFF);
  ImageDraw::fillEllipse(cover, {700, 600, 1600, 2000}, {0.55, 0.2, 0.15, 1});
  ImageDraw::fillRoundedRect(cover, {1100, 2400, 800, 600}, 120, {0.1, 0.1, 0.3, 1});
  std::mt19937 rng(9);
  for (size_t i = 0; i < cover.rgba.size(); ++i)
    if (i % 4 != 3) cover.rgba[i] = static_cast<uint8_t>(std::clamp(int(cover.rgba[i]) + int(rng() % 9) - 4, 0, 255));
  SubjectLift::setNoteSinkForTesting([](std::string_view) {});  // keep the lifecycle log clean
  FlatBackdropMasker masker;
  for (auto _ : state) {
    auto png = SubjectLift::compute(cover, masker);
    if (!png) state.SkipWithError("no cut-out");
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_SubjectLiftCompute3000)->Unit(benchmark::kMillisecond);

}  // namespace
