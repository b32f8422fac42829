// The window stream's cost per frame: BGRA -> I420 plus one H.264 encode of a 1920 x 1080
// frame of the moving test pattern. The stream needs 24 frames a second (41.7 ms a frame) on a
// 2-core machine, next to the audio.
#include <benchmark/benchmark.h>

#include "platform/video/H264Encoder.hpp"
#include "platform/video/I420Image.hpp"
#include "support/TestWindowCapture.hpp"

namespace {

constexpr int kW = 1920, kH = 1080;

void BM_ConvertBGRAtoI420(benchmark::State& state) {
  auto bgra = TestWindowCapture::pattern(kW, kH, 0);
  I420Image picture;
  for (auto _ : state) {
    I420::fromBGRA(bgra.data(), kW, kH, kW * 4, picture);
    benchmark::DoNotOptimize(picture.y.data());
  }
}
BENCHMARK(BM_ConvertBGRAtoI420)->Unit(benchmark::kMillisecond);

void BM_ConvertAndEncode1080p(benchmark::State& state) {
  // A few dozen pattern frames, so the encoder sees motion rather than one repeated picture.
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 24; ++i) frames.push_back(TestWindowCapture::pattern(kW, kH, i));
  auto encoder = H264Encoder::open(kW, kH);
  if (!encoder) {
    state.SkipWithError("the encoder did not open");
    return;
  }
  I420Image picture;
  int64_t index = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto& bgra = frames[std::size_t(index % 24)];
    I420::fromBGRA(bgra.data(), kW, kH, kW * 4, picture);
    auto frame = encoder->encode(picture, index++);
    if (frame) bytes += int64_t(frame->avcc.size());
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(index, 1)));
}
BENCHMARK(BM_ConvertAndEncode1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
