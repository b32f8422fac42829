// "UpdateFooter": idle, available and failed, on D.surface as the Setup sheet shows it.
#include "gallery/Gallery.hpp"
#include "ui/chrome/UpdateFooter.hpp"

namespace {

// Shows the update footer in three frozen states with no updater behind it. stateFor turns the
// state name into a controller state, and a stub source returns that same value on each read. Its
// actions do nothing, so no call from the footer can change the picture.
class StillSource final : public UpdateSource {
 public:
  explicit StillSource(UpdateController::State s) : state_(std::move(s)) {}
  UpdateController::State state() const override { return state_; }
  bool autoCheck() const override { return true; }
  void setAutoCheck(bool) override {}
  void check() override {}
  void download() override {}
  // Drops the callback, since the state never changes; the 1 is a dummy id that unobserve ignores.
  uint64_t observe(std::function<void()>) override { return 1; }
  void unobserve(uint64_t) override {}
  std::optional<std::string> runningName() const override { return "1.4.2"; }

 private:
  UpdateController::State state_;
};

UpdateController::State stateFor(const std::string& name) {
  if (name == "available") {
    // Version 1.4.3 is one step above the 1.4.2 that StillSource reports as running, so the offer
    // is an upgrade.
    Updater::Manifest m;
    m.versionCode = 143;
    m.versionName = "1.4.3";
    m.url = "Quillary-1.4.3.zip";
    m.notes = "Calmer sync on busy networks.";
    return UpdateController::State::available(m);
  }
  if (name == "failed") return UpdateController::State::failed(Updater::failureLine(Updater::Failure::checksumMismatch));
  // Any other name ends up here too, not just "idle".
  return UpdateController::State::idle();
}

const GalleryRegistration updateFooter{GalleryEntry{
    "UpdateFooter",
    {"idle", "available", "failed"},
    [](const std::string&) { return QSize(360, 150); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(16, 0, 16, 12));
      panel->add(new UpdateFooter(ctx, std::make_shared<StillSource>(stateFor(state))));
      panel->layout()->addStretch();
      return panel;
    },
}};

}  // namespace
