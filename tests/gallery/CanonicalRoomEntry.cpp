// "CanonicalRoom": a stereo device with the array stopped; a discrete 7.1.4 source live, with a
// fold curve (the heights have no carrier) and an auditioned seat. On D.surface, as the
// inspector shows it.
#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "store/StoreFixture.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/tune/CanonicalRoom.hpp"

namespace {

// Stages a three-speaker room in the shared store, then draws it for one of those speakers, the
// desk. The factory ties a restore object to the backdrop; when the view is destroyed, that object
// clears the audition, stops the array and empties the speaker list, so the next entry does not
// inherit them. The scripted source mode is not among the values put back, and each state here
// writes its own.
class CanonicalRoomRestore final : public QObject {
 public:
  CanonicalRoomRestore(QObject* parent, AppStore& store) : QObject(parent), store_(store) {}
  ~CanonicalRoomRestore() override {
    store_.auditionTarget.set(std::nullopt);
    store_.live.set(false);
    store_.speakers.set({});
  }

 private:
  AppStore& store_;
};

const GalleryRegistration canonicalRoom{GalleryEntry{
    "CanonicalRoom",
    {"stereo-stopped", "discrete-live"},
    [](const std::string&) { return QSize(380, 300); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      const bool live = state == "discrete-live";
      if (auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine))
        engine->script.sourceMode = live ? "discrete 7.1.4" : "stereo 2.0 \u2192 upmix";
      SpeakerDevice desk =
          makeSpeaker("desk", {RoleSet{Role::L}, RoleSet{Role::R}}, DeviceKind::portable, DeviceStatus::connected);
      desk.name = "Desk";
      auto others = std::vector<SpeakerDevice>{
          desk, makeSpeaker("bar", {RoleSet{Role::C}, RoleSet{Role::SUB}}, DeviceKind::portable, DeviceStatus::connected),
          makeSpeaker("rears", {RoleSet{Role::RL}, RoleSet{Role::RR}}, DeviceKind::portable, DeviceStatus::connected)};
      store.speakers.set(others);
      store.live.set(live);
      // The target names the speaker by its id, so "desk" has to match the id given to makeSpeaker
      // above, not the display name "Desk".
      if (live) store.auditionTarget.set(AppStore::AuditionTarget{"desk", Role::L});
      auto ground = std::make_unique<Backdrop>(ctx, D::surface, QMargins(12, 12, 12, 12));
      new CanonicalRoomRestore(ground.get(), store);
      ground->add(new CanonicalRoom(ctx, desk));
      ground->layout()->addStretch();
      return ground;
    },
}};

}  // namespace
