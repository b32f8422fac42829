// Harness metric costs: integrated loudness beside libebur128 (exact gating mode) on the same
// buffers, the spectral kurtosis change of a lane and the directional histogram of a pair.
// Loudness reports the time per second of audio in the "per_audio_s" counter.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include "evaluation/metrics/Harness.hpp"

namespace {

constexpr double kFs = 48000;

// Channels alternate between the item's two sides: even indices copy the left, odd ones the right,
// so five channels come out as l, r, l, r, l. Calls with the same arguments build both loudness
// benchmarks' input.
std::vector<std::vector<float>> programme(size_t channels, double seconds) {
  std::vector<std::vector<float>> out;
  const Harness::Item item = Harness::orchestralWide(int(seconds * kFs), kFs);
  for (size_t c = 0; c < channels; ++c) out.push_back(c % 2 == 0 ? item.l : item.r);
  return out;
}

// The rate flag multiplies by the iterations and divides by the elapsed time, and kInvert turns
// the result over. An iteration of 30 ms on 60 s of audio therefore reads 0.03 / 60 = 0.0005 s.
void perAudioSecond(benchmark::State& state, double seconds) {
  state.counters["per_audio_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_IntegratedLUFS(benchmark::State& state) {
  const auto ch = programme(size_t(state.range(0)), 60);
  std::optional<std::vector<double>> weights;
  // The five weights follow the channel order of map5 in BM_Libebur128, 1.41 falling on the two
  // surrounds, so both meters weigh the channels alike. Stereo passes no weights.
  if (ch.size() == 5) weights = std::vector<double>{1, 1, 1, 1.41, 1.41};
  for (auto _ : state) benchmark::DoNotOptimize(Harness::integratedLUFS(ch, weights));
  perAudioSecond(state, 60);
}
BENCHMARK(BM_IntegratedLUFS)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_Libebur128(benchmark::State& state) {
  const auto ch = programme(size_t(state.range(0)), 60);
  const size_t n = ch[0].size(), c = ch.size();
  std::vector<float> interleaved(n * c);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < c; ++k) interleaved[i * c + k] = ch[k][i];
  const int map5[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
  for (auto _ : state) {
    // A libebur128 state accumulates what it is fed, so each iteration needs a new one. Its
    // creation and destruction are therefore part of the time, while the interleaving above is
    // not.
    ebur128_state* st = ebur128_init(unsigned(c), unsigned(kFs), EBUR128_MODE_I);
    for (size_t k = 0; k < c; ++k) ebur128_set_channel(st, unsigned(k), c == 5 ? map5[k] : int(k) + 1);
    ebur128_add_frames_float(st, interleaved.data(), n);
    double out = 0;
    ebur128_loudness_global(st, &out);
    benchmark::DoNotOptimize(out);
    ebur128_destroy(&st);
  }
  perAudioSecond(state, 60);
}
BENCHMARK(BM_Libebur128)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_StftDeltaKurt5s(benchmark::State& state) {
  const Harness::Item item = Harness::dialogueFilm(int(5 * kFs), kFs);
  const Harness::Spectrogram ref = Harness::stft(item.l);
  // The reference spectrogram is made once outside the loop; the time covers one transform, of the
  // right lane, and the comparison.
  for (auto _ : state) benchmark::DoNotOptimize(Harness::deltaKurtPI(ref, Harness::stft(item.r), kFs));
}
BENCHMARK(BM_StftDeltaKurt5s)->Unit(benchmark::kMillisecond);

void BM_DirectionalHistogram5s(benchmark::State& state) {
  const Harness::Item item = Harness::orchestralWide(int(5 * kFs), kFs);
  for (auto _ : state) benchmark::DoNotOptimize(Harness::directionalHistogram(item.l, item.r));
}
BENCHMARK(BM_DirectionalHistogram5s)->Unit(benchmark::kMillisecond);

}  // namespace
