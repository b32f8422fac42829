// The format card's artwork background: one blur of a 1160 × 500 artwork (the card's size at
// device-pixel ratio 2) into the 580 × 250 card, as the card makes it once per artwork image.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "uilogic/ArtworkBlur.hpp"

namespace {

Image artwork(int width, int height) {
  Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = uint8_t(x * 255 / width);
      p[1] = uint8_t(y * 255 / height);
      p[2] = uint8_t((x ^ y) & 0xff);
      p[3] = 255;
    }
  }
  return image;
}

void BM_BlurArtwork(benchmark::State& state) {
  const Image art = artwork(1160, 500);
  for (auto _ : state) {
    Image out = ArtworkBlur::blurredArtwork(art, 580, 250);
    benchmark::DoNotOptimize(out.rgba.data());
  }
}
BENCHMARK(BM_BlurArtwork)->Unit(benchmark::kMillisecond);

// The face smoke run's 3000 × 3000 artwork, the largest the store holds.
void BM_BlurLargeArtwork(benchmark::State& state) {
  const Image art = artwork(3000, 3000);
  for (auto _ : state) {
    Image out = ArtworkBlur::blurredArtwork(art, 580, 250);
    benchmark::DoNotOptimize(out.rgba.data());
  }
}
BENCHMARK(BM_BlurLargeArtwork)->Unit(benchmark::kMillisecond);

}  // namespace
