// "RootView": the main window's content at 1440 x 900: Listen, Tune while playing, Engineer, a
// toast, the crash notice bar, the "Save Scene" prompt over the console, and the format hero card.
#include <QDialog>
#include <QTemporaryDir>

#include "app/RootView.hpp"
#include "appservices/CrashNotice.hpp"
#include "appservices/CrashReports.hpp"
#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"

namespace {

constexpr int kRootWidth = 1440;
constexpr int kRootHeight = 900;

// The root view filling a host, with the prompt dialog (a window of its own in the application)
// laid into the host over it.
class RootHost final : public QWidget {
 public:
  RootHost(UiContext& ctx, RootView::Services services) : root_(new RootView(ctx, std::move(services), this)) {
    if (QDialog* prompt = root_->savePrompt()) {
      prompt->setParent(this, Qt::Widget);
      prompt->setAutoFillBackground(true);
      prompt->show();
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    root_->setGeometry(rect());
    if (QDialog* prompt = root_->savePrompt()) {
      prompt->adjustSize();
      prompt->move((width() - prompt->width()) / 2, (height() - prompt->height()) / 3);
      prompt->show();
      prompt->raise();
    }
  }

 private:
  RootView* root_;
};

const GalleryRegistration rootView{GalleryEntry{
    "RootView",
    // Listen last: it puts the shared store back as the other entries expect it.
    {"tune-live", "engineer", "toast", "crash-bar", "save-scene", "format-hero", "listen"},
    [](const std::string&) { return QSize(kRootWidth, kRootHeight); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      store.mode.set(state == "tune-live" ? ConsoleMode::tune
                                          : state == "engineer" ? ConsoleMode::engineer : ConsoleMode::listen);
      store.live.set(state == "tune-live" || state == "format-hero");
      store.showFormatHero.set(state == "format-hero");
      store.sceneSavePrompt.set(state == "save-scene");
      store.sceneNameDraft.set(state == "save-scene" ? "Evening" : "");
      while (store.toast.get()) store.dismissToast();
      store.autoPlace();
      if (state == "toast") store.showToast("Kestle Go joined the array");

      RootView::Services services;
      services.relocationOffer = [] { return false; };
      static QTemporaryDir crashes;  // removed when the gallery ends
      const std::filesystem::path folder = crashes.path().toStdString();
      services.crashNotice = CrashNotice::make(folder);
      if (state == "crash-bar") {
        CrashReports::writeReport("k", "segv", "", {}, 100, folder);
        services.crashNotice->refresh();
      }
      return std::make_unique<RootHost>(ctx, services);
    },
}};

}  // namespace
