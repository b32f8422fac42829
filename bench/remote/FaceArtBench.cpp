// The face art encode of a 3000-pixel cover (once per new cover, on the encode queue), and one
// FaceHost::update with unchanged input and media (on every broadcast, 7.5 times a second).
#include <benchmark/benchmark.h>

#include "platform/SerialQueue.hpp"
#include "remote/FaceArt.hpp"
#include "remote/FaceHost.hpp"
#include "remote/FaceTestImage.hpp"

namespace {

void BM_FaceArtEncode3000(benchmark::State& state) {
  const Image cover = *FaceTestImage::make(3000);
  for (auto _ : state) {
    auto jpeg = FaceArt::encodeJPEG(cover, FaceArt::kMaxSide, FaceArt::kQuality);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_FaceArtEncode3000)->Unit(benchmark::kMillisecond);

void BM_FaceHostUpdateUnchanged(benchmark::State& state) {
  SerialQueue server("bench.face.server"), encode("bench.face.encode");
  std::shared_ptr<FaceHost> host = FaceHost::make();
  FaceInput input;
  input.live = input.playing = true;
  input.title = "Velorin";
  input.artist = "Anneke Brosk";
  input.album = "Orrin Sessions";
  input.speakers = {"JBL", "Pi", "Kitchen", "Sub"};
  input.lyrics = std::string(2000, 'x');
  input.posAt = std::chrono::system_clock::now();
  FaceMedia media;
  media.artIdentity = "cover-1";
  media.artSource = std::make_shared<const Image>(*FaceTestImage::make(3000));
  media.cut = FacePNG{"cut-1", std::make_shared<const std::vector<uint8_t>>(200'000, 1)};
  server.sync([&] { host->update(input, media, input.posAt, true, encode, server, {}); });
  encode.sync([] {});
  server.sync([] {});
  // The host is driven from this thread here: its queue is idle, so nothing races.
  FaceTime now = input.posAt;
  for (auto _ : state) {
    now += std::chrono::milliseconds(133);
    auto snapshot = host->update(input, media, now, false, encode, server, {});
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_FaceHostUpdateUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
