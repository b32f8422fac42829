// "ArrayDock": stopped; live stereo at master 0.9 with a ride of −2.5 dB; live discrete; a
// pending trim. On D.ground, as the window shows it.
#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/chrome/ArrayDock.hpp"

namespace {

// Writes the playing state, the levels and the engine script first, then builds the dock over a
// backdrop, so the dock's first reading already finds the state it is to show. Only the pending
// trim is made afterwards, by acting on the dock itself.
const GalleryRegistration arrayDock{GalleryEntry{
    "ArrayDock",
    {"stopped", "live-stereo", "live-discrete", "pending-trim"},
    [](const std::string&) { return QSize(1320, ArrayDock::kBarHeight + 72); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine);
      store.live.set(state != "stopped");
      store.master.set(0.9);
      store.levelerOn.set(true);
      store.separation.set(0.6);
      store.dialogEnhance.set(state == "stopped" ? 0.0 : 0.4);
      // With an engine of another type the cast gives null, and the ride and the source mode are
      // left unscripted.
      if (engine) {
        engine->script.levelerRideDB = -2.5;
        engine->script.sourceMode = state == "live-discrete" ? "discrete 5.1" : "stereo 2.0";
      }
      auto ground = std::make_unique<Backdrop>(ctx, D::ground);
      auto* dock = ground->add(new ArrayDock(ctx));
      if (state == "pending-trim") {
        dock->nudgeTrim(5);
        dock->nudgeTrim(5);
      }
      return ground;
    },
}};

}  // namespace
