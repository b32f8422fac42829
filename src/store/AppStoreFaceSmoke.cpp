// The face smoke run: a store made to look as if the array played a known track (cover art,
// lyrics, a moving position and moving meters), so the TV face can be tried without audio
// hardware, a player or a node. Main thread.
#include <cmath>
#include <memory>

#include "platform/image/ImageDraw.hpp"
#include "store/AppStore.hpp"

namespace {

constexpr double kSmokeStepSeconds = 0.133;
// Every this many steps the position moves one second.
constexpr int64_t kStepsPerSecond = 8;
constexpr int kArtSide = 3000;

}  // namespace

std::shared_ptr<const Image> AppStore::smokeArtwork() {
  auto art = std::make_shared<Image>(kArtSide, kArtSide, 0x000000ffu);
  if (art->empty()) return nullptr;
  // The gradient runs from the bottom-left corner to the top-right corner.
  const GradientStop stops[] = {{0, Colour{0.2, 0.5, 0.9}}, {0.55, Colour{0.55, 0.12, 0.4}}, {1, Colour{0.04, 0.04, 0.07}}};
  ImageDraw::fillLinearGradient(*art, PointF{0, double(kArtSide)}, PointF{double(kArtSide), 0}, stops);
  ImageDraw::fillEllipse(*art, RectF{1560, 450, 900, 900}, Colour{1, 1, 1}, 0.88);
  ImageDraw::fillEllipse(*art, RectF{1500, 1020, 480, 480}, Colour{0, 0, 0}, 0.35);
  return art;
}

void AppStore::faceSmokeStart() {
  live.set(true);  // set directly: the engine is not started
  nowTitle.set("Sample Song");
  nowArtist.set("Sample Artist");
  nowAlbum.set("Sample Album");
  nowSource.set("Smoke");
  nowDuration.set(252);
  nowPositionBase.set(83.4);
  nowPositionAt.set(wallNow());
  nowPlaying.set(true);
  nowHasTimeline.set(true);
  nowLyrics.set("[00:02.00]Every speaker in the room\n[00:06.00]sings the same sample song\n");
  if (auto art = smokeArtwork()) nowArtwork.set(std::move(art));

  if (!loop_) return;
  if (smokeTimer) loop_->cancel(*smokeTimer);
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto steps = std::make_shared<int64_t>(0);  // touched on the main loop only
  smokeTimer = loop_->every(kSmokeStepSeconds, [weak, steps] {
    MainLoop::main().post([weak, steps] {
      auto store = weak.lock();
      if (!store) return;
      const int64_t n = ++*steps;
      store->tick.mutate([](int64_t& t) { ++t; });
      if (n % kStepsPerSecond == 0) {
        store->nowPositionBase.set(store->nowPositionBase + 1.0);
        store->nowPositionAt.set(store->wallNow());
      }
      if (!store->remote) return;
      const double t = double(n) * kSmokeStepSeconds;
      store->remote->pushFaceMeters(0.05 + 0.04 * std::sin(2.1 * t), 0.12 + 0.1 * std::sin(1.3 * t),
                                    0.12 + 0.1 * std::cos(1.7 * t), -1.5, store->master);
      store->remote->broadcastIfChanged(false);
    });
  });
}
