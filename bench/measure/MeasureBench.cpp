// Costs of the measurement estimators on the self-test's signal sizes (per call).
#include <benchmark/benchmark.h>

#include "measure/MeasureDSP.hpp"
#include "model/Pilot.hpp"
#include "measure/SyncMath.hpp"
#include "measure/XorShift.hpp"

namespace {

// The seed alone fixes the sequence, so a benchmark measures the same samples in every run; a
// scales the generator's output.
std::vector<float> noise(std::size_t n, uint64_t seed, float a) {
  MeasureDSP::XorShift rng{seed};
  std::vector<float> x(n);
  for (auto& v : x) v = a * rng.bipolar();
  return x;
}

void BM_PilotLag(benchmark::State& state) {
  const auto& p0 = Pilot::waveform(0, 48000, 18500, false);
  const auto& q0 = Pilot::waveform(0, 48000, 18500, true);
  auto cap = noise(144000, 1, 0.01f);
  // The pilot is added to the noise 15840 samples in, 0.33 s into the 3 s capture, so the search
  // has a real arrival to find.
  for (std::size_t k = 0; k < p0.size(); ++k) cap[15840 + k] += 0.02f * p0[k];
  // Filtering happens before the loop, so this benchmark times the search alone; BM_BandPass3s
  // times the same filter settings on a capture of equal length.
  const auto hp = SyncMath::bandPass(cap, 48000, 16800, 20200);
  const std::vector<std::vector<float>> rivals = {Pilot::waveform(1, 48000, 18500, false)};
  for (auto _ : state) {
    auto r = SyncMath::pilotLag(hp, 10000000000ULL, p0, 514400, 500000, 10000000000ULL, 1e9, 48000, 350, 6,
                                rivals, &q0, 18500);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PilotLag)->Unit(benchmark::kMillisecond);

void BM_BandPass3s(benchmark::State& state) {
  const auto cap = noise(144000, 2, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(SyncMath::bandPass(cap, 48000, 16800, 20200));
}
BENCHMARK(BM_BandPass3s)->Unit(benchmark::kMillisecond);

void BM_DeconvolveSweep(benchmark::State& state) {
  const auto sweep = MeasureDSP::tuneSweep(48000);
  const auto inv = MeasureDSP::essInverse(48000, 4.096, 40, 20000);
  // The extra 62400 samples are 14400 (0.3 s) of silence before the sweep and 48000 (1 s) after
  // it. The 14400 passed to deconvolveESS must match where the sweep is copied in, and the sweep
  // figures must match those given to essInverse.
  std::vector<float> rec(sweep.size() + 62400, 0.0f);
  std::copy(sweep.begin(), sweep.end(), rec.begin() + 14400);
  for (auto _ : state) {
    auto d = MeasureDSP::deconvolveESS(rec, 48000, inv.inv, inv.refIdx, inv.refVal, 14400, 4.096, 40, 20000);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DeconvolveSweep)->Unit(benchmark::kMillisecond);

void BM_ChirpSearch(benchmark::State& state) {
  const auto chirp = MeasureDSP::calChirp(48000);
  // The recording is noise with no chirp added, so the correlation runs without a true match.
  auto rec = noise(96000, 3, 0.004f);
  for (auto _ : state) benchmark::DoNotOptimize(MeasureDSP::xcorrPeak(rec, 0, 48000, chirp));
}
BENCHMARK(BM_ChirpSearch)->Unit(benchmark::kMillisecond);

}  // namespace
