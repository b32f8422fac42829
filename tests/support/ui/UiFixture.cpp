#include "support/ui/UiFixture.hpp"

#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "model/SnapshotMode.hpp"
#include "ui/kit/KitAnimation.hpp"

QApplication& uiApplication() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A runtime folder of the test's own (Qt asks for one, and warns without it).
    // Every program that makes it points HOME at a scratch folder first (the test main, the
    // gallery), so the folder goes with it.
    const char* home = std::getenv("HOME");
    if (home && !std::getenv("XDG_RUNTIME_DIR")) {
      const std::filesystem::path runtime = std::filesystem::path(home) / "runtime";
      std::error_code error;
      std::filesystem::create_directories(runtime, error);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, error);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    if (!std::getenv("QUILLARY_KEEP_SESSION_BUS")) {
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillary-test-bus", 1);
    }
    static int argc = 1;
    static char name[] = "quillary-ui-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's statics outlive the tests, and a late destruction races them.
    return new QApplication(argc, argv);
  }();
  return *app;
}

QImage renderImage(QWidget& widget, QSize size) {
  widget.resize(size);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // lay out before drawing
  QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

bool renderPng(QWidget& widget, QSize size, UiAppearance& appearance, Appearance look, const QString& path) {
  appearance.setForced(look);
  return renderImage(widget, size).save(path, "PNG");
}

UiLook::UiLook() {
  appearance.setForced(Appearance::light);
  motion.setForced(false);
  KitAnimation::setInstant(true);
  KitAnimation::pin(std::nullopt);
}

ManualMotion::ManualMotion(double start) : start(start) {
  KitAnimation::setInstant(false);
  KitAnimation::pin(start);
}

ManualMotion::~ManualMotion() {
  KitAnimation::setInstant(true);
  KitAnimation::pin(std::nullopt);
}

void ManualMotion::at(double seconds) { KitAnimation::pin(start + seconds); }

UiFixture::UiFixture() {
  context_.appearance = valueContext_.appearance = &look.appearance;
  context_.motion = valueContext_.motion = &look.motion;
}

void UiFixture::TearDown() {
  storeSignal.reset();
  store.reset();
  qtLoop.drain();
  StoreFixture::TearDown();
}

UiContext& UiFixture::context() {
  if (!store) {
    store = makeStore();
    storeSignal = std::make_unique<StoreSignal>(store);
    context_.store = store;
    context_.storeSignal = storeSignal.get();
  }
  return context_;
}

void UiFixture::bumpTick() { context().store->tick.set(context().store->tick.get() + 1); }

void UiFixture::bumpDiscoveryEpoch() { context().store->discoveryEpoch.set(context().store->discoveryEpoch.get() + 1); }
