// "PlayerCards": the Listen card playing with artwork and an accent hue (the wave's time
// pinned); stopped with no title, showing the demo button; a discrete 7.1.4 source with object
// audio; the slim card; a row that cannot be controlled. On D.surface, as the panels show them.
#include <cstdlib>

#include "gallery/Gallery.hpp"
#include "model/SnapshotMode.hpp"
#include "platform/MainLoop.hpp"
#include "platform/image/Image.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/listen/PlayerCards.hpp"

namespace {

// A cover of our own: diagonal bands of two warm colours.
std::shared_ptr<const Image> cover() {
  auto image = std::make_shared<Image>(240, 240);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      uint8_t* p = image->pixel(x, y);
      const bool band = ((x + y) / 30) % 2 == 0;
      p[0] = band ? 0xE8 : 0x7A;
      p[1] = band ? 0x6A : 0x2E;
      p[2] = band ? 0x3C : 0x52;
      p[3] = 0xFF;
    }
  }
  return image;
}

const GalleryRegistration playerCards{GalleryEntry{
    "PlayerCards",
    {"listen-playing", "listen-stopped", "listen-discrete", "slim", "uncontrollable"},
    [](const std::string& state) { return state == "slim" ? QSize(640, 96) : QSize(340, 640); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine);
      // The wave at one moment in every image: the pinned time is read once, as the snapshot
      // mode does, and the mode is left off for the other entries.
      SnapshotMode::enabled = true;
      setenv("WAVE_T", "2.5", 1);
      NowPlayingRules::WaveMotion::resetSnapshotTForTesting();
      (void)NowPlayingRules::WaveMotion::snapshotT();
      SnapshotMode::enabled = false;

      const bool stopped = state == "listen-stopped";
      store.nowTitle.set(stopped ? "" : "Harbour Lights");
      store.nowArtist.set(stopped || state == "listen-discrete" ? "" : "The Tidewater Band");
      store.nowAlbum.set(stopped ? "" : "Night Ferry");
      store.nowDuration.set(stopped ? 0 : 241);
      store.nowPositionBase.set(stopped ? 0 : 97);
      store.nowPositionAt.set(MainLoop::main().wallNow());
      store.nowPlaying.set(!stopped);
      store.nowArtwork.set(state == "listen-playing" || state == "slim" ? cover() : nullptr);
      store.nowControllable.set(state != "uncontrollable");
      store.nowSource.set("Spotify");
      store.live.set(!stopped);
      if (engine) engine->script.sourceMode = state == "listen-discrete" ? "discrete 7.1.4" : "stereo 2.0 \u2192 upmix";

      auto ground = std::make_unique<Backdrop>(ctx, D::surface, QMargins(20, 20, 20, 20));
      if (state == "slim") {
        ground->add(new SlimPlayerCard(ctx));
      } else {
        ground->add(new ListenPlayerCard(ctx));
        ground->layout()->addStretch(1);
      }
      return ground;
    },
}};

}  // namespace
