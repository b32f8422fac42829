// Cost of a chain of seven second-order sections over a 512-sample block: the block cascade
// (sections side by side in SIMD lanes) against every sample through every section in turn.
// Per-block time; not pass/fail.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "platform/dsp/BiquadCascade.hpp"

namespace {

constexpr int kSections = 7;

struct Chain {
  std::array<BiquadCoeffs, kSections> c;
  std::array<BiquadState, kSections> s{};
  std::vector<float> x = std::vector<float>(512);
  Chain() {
    for (int j = 0; j < kSections; ++j) c[size_t(j)] = BiquadDesign::peaking(48000, 200.0 * (j + 1), 3, 1);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 97) / 97.f - 0.5f;
  }
};

void BM_BiquadChainPerSample(benchmark::State& state) {
  Chain ch;
  for (auto _ : state) {
    for (float& v : ch.x) {
      for (int j = 0; j < kSections; ++j) v = ch.s[size_t(j)].process(ch.c[size_t(j)], v);
    }
    benchmark::DoNotOptimize(ch.x.data());
  }
}
BENCHMARK(BM_BiquadChainPerSample);

void BM_BiquadChainCascade(benchmark::State& state) {
  Chain ch;
  std::array<const BiquadCoeffs*, kSections> c;
  std::array<BiquadState*, kSections> s;
  for (int j = 0; j < kSections; ++j) {
    c[size_t(j)] = &ch.c[size_t(j)];
    s[size_t(j)] = &ch.s[size_t(j)];
  }
  for (auto _ : state) {
    BiquadCascade::process(BiquadCascade::Chain{c.data(), s.data(), kSections, ch.x.data()}, 512);
    benchmark::DoNotOptimize(ch.x.data());
  }
}
BENCHMARK(BM_BiquadChainCascade);

// Two such chains (two channels) in one loop.
void BM_BiquadChainCascadePair(benchmark::State& state) {
  Chain ch, ch2;
  std::array<const BiquadCoeffs*, kSections> c, c2;
  std::array<BiquadState*, kSections> s, s2;
  for (int j = 0; j < kSections; ++j) {
    c[size_t(j)] = &ch.c[size_t(j)];
    s[size_t(j)] = &ch.s[size_t(j)];
    c2[size_t(j)] = &ch2.c[size_t(j)];
    s2[size_t(j)] = &ch2.s[size_t(j)];
  }
  for (auto _ : state) {
    BiquadCascade::process(BiquadCascade::Chain{c.data(), s.data(), kSections, ch.x.data()},
                           BiquadCascade::Chain{c2.data(), s2.data(), kSections, ch2.x.data()}, 512);
    benchmark::DoNotOptimize(ch.x.data());
  }
}
BENCHMARK(BM_BiquadChainCascadePair);

}  // namespace
