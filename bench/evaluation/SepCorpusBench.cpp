// The separation corpus reader: readAudio of a 60 s stereo FLAC at 44.1 kHz (decoding plus
// conversion to 48 kHz), and of the same at 48 kHz (no conversion). "audio_s_per_s" is seconds
// of audio read per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include "evaluation/corpus/SeparationCorpus.hpp"
#include "platform/Paths.hpp"
#include "platform/dsp/XorShift.hpp"
#include "../../tests/support/AudioFileWriting.hpp"

namespace {

// The benchmark's files, removed when the process ends.
struct Scratch {
  std::filesystem::path dir = Paths::makeTempDir("quillary-bench");
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string flacOf60s(int rate) {
  static const Scratch scratch;
  const std::filesystem::path& dir = scratch.dir;
  const std::string path = (dir / ("stereo-" + std::to_string(rate) + ".flac")).string();
  if (std::filesystem::exists(path)) return path;
  const size_t n = size_t(rate) * 60;
  std::vector<std::vector<float>> ch(2, std::vector<float>(n));
  XorShift g(3);
  for (size_t i = 0; i < n; ++i) {
    const float tone = float(0.3 * std::sin(2 * 3.141592653589793 * 440 * double(i) / rate));
    ch[0][i] = tone + 0.05f * g.bipolar();
    ch[1][i] = tone - 0.05f * g.bipolar();
  }
  AudioFileWriting::writeFloats(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, rate, ch);
  return path;
}

void BM_ReadAudio60sStereoFlac(benchmark::State& state) {
  const std::string path = flacOf60s(int(state.range(0)));
  for (auto _ : state) {
    const auto channels = SepCorpus::readAudio(path, 90);
    benchmark::DoNotOptimize(channels);
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(60, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadAudio60sStereoFlac)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
