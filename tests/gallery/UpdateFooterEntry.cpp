// "UpdateFooter": idle, available and failed, on D.surface as the Setup sheet shows it.
#include <QPainter>
#include <QVBoxLayout>

#include "gallery/Gallery.hpp"
#include "ui/UpdateFooter.hpp"

namespace {

class StillSource final : public UpdateSource {
 public:
  explicit StillSource(UpdateController::State s) : state_(std::move(s)) {}
  UpdateController::State state() const override { return state_; }
  bool autoCheck() const override { return true; }
  void setAutoCheck(bool) override {}
  void check() override {}
  void download() override {}
  uint64_t observe(std::function<void()>) override { return 1; }
  void unobserve(uint64_t) override {}
  std::optional<std::string> runningName() const override { return "1.4.2"; }

 private:
  UpdateController::State state_;
};

class Panel final : public QWidget {
 public:
  explicit Panel(UiContext& context) : context_(context) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), context_.colour(D::surface)); }

 private:
  UiContext& context_;
};

UpdateController::State stateFor(const std::string& name) {
  if (name == "available") {
    Updater::Manifest m;
    m.versionCode = 143;
    m.versionName = "1.4.3";
    m.url = "Quillary-1.4.3.zip";
    m.notes = "Calmer sync on busy networks.";
    return UpdateController::State::available(m);
  }
  if (name == "failed") return UpdateController::State::failed(Updater::failureLine(Updater::Failure::checksumMismatch));
  return UpdateController::State::idle();
}

const GalleryRegistration registration{GalleryEntry{
    "UpdateFooter",
    {"idle", "available", "failed"},
    [](const std::string&) { return QSize(360, 150); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      auto panel = std::make_unique<Panel>(ctx);
      auto* layout = new QVBoxLayout(panel.get());
      layout->setContentsMargins(16, 0, 16, 12);
      layout->addWidget(new UpdateFooter(ctx, std::make_shared<StillSource>(stateFor(state))));
      layout->addStretch();
      return panel;
    },
}};

}  // namespace
