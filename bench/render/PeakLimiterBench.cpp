// Cost of the look-ahead peak limiter on one device of 8 channels for a 512-frame cycle, with
// peaks over the ceiling so the gain moves. Per-cycle time; not pass/fail.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "render/PeakLimiter.hpp"

namespace {

void BM_PeakLimiter(benchmark::State& state) {
  constexpr int kChannels = 8;
  constexpr int kFrames = 512;
  PeakLimiter limiter(48000);
  std::vector<std::vector<float>> source(kChannels, std::vector<float>(kFrames));
  for (int c = 0; c < kChannels; ++c)
    for (int f = 0; f < kFrames; ++f)
      source[size_t(c)][size_t(f)] = 1.6f * (float((f * 7 + c * 13) % 101) / 101.f - 0.5f);
  std::vector<std::vector<float>> work = source;
  std::array<float*, kChannels> ptrs{};
  for (int c = 0; c < kChannels; ++c) ptrs[size_t(c)] = work[size_t(c)].data();
  for (auto _ : state) {
    // Fresh input each cycle (the copy is 16 KiB, a small part of the figure).
    for (int c = 0; c < kChannels; ++c) work[size_t(c)] = source[size_t(c)];
    limiter.process(ptrs.data(), kChannels, kFrames);
    benchmark::DoNotOptimize(ptrs[0][0]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

}  // namespace

BENCHMARK(BM_PeakLimiter);
