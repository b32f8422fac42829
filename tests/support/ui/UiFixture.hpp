#pragma once
// UI test support. One QApplication per test binary, on the offscreen platform, with the
// session bus pointed at a path that does not exist (no UI test reads the desktop's portal,
// players or file manager unless it starts its own bus). UiFixture is the store fixture on
// Qt's main loop with a manual clock, with the appearance and motion set by the test.
#include <QApplication>
#include <QImage>
#include <QSize>
#include <QString>
#include <memory>

#include "store/StoreFixture.hpp"
#include "ui/bridge/QtMainLoop.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiAppearance.hpp"
#include "ui/kit/UiContext.hpp"

// The test binary's application, made on first use.
QApplication& uiApplication();

// Renders a widget at the size given and device-pixel ratio 2 on a transparent ground.
QImage renderImage(QWidget& widget, QSize size);
// renderImage into a PNG file under the appearance given; false when it could not be written.
bool renderPng(QWidget& widget, QSize size, UiAppearance& appearance, Appearance look, const QString& path);

// Forces the appearance and motion of a context: light, motion on, animations instant.
struct UiLook {
  UiLook();
  UiAppearance appearance;
  UiMotion motion;
};

// A manual clock for the kit's animations: animations run (instant mode off) on a time the test
// sets; the destructor returns to instant mode and the real clock.
struct ManualMotion {
  explicit ManualMotion(double start = 1000.0);
  ~ManualMotion();
  ManualMotion(const ManualMotion&) = delete;
  ManualMotion& operator=(const ManualMotion&) = delete;
  // Sets the clock to the start plus `seconds`.
  void at(double seconds);
  double start;
};

class UiFixture : public StoreFixture {
 protected:
  UiFixture();
  MainLoop& mainLoop() override { return qtLoop; }
  void drainLoop() override { qtLoop.drain(); }
  void TearDown() override;

  // A context over a store made on first use (makeStore()), its StoreSignal and the look.
  UiContext& context();
  // A context without a store, for views that only draw values.
  UiContext& valueContext() { return valueContext_; }

  void bumpTick();
  void bumpDiscoveryEpoch();

  struct AppGuard {
    AppGuard() { uiApplication(); }
  } appGuard_;
  QtMainLoop qtLoop{QtMainLoop::ClockKind::manual};
  UiLook look;
  std::shared_ptr<AppStore> store;
  std::unique_ptr<StoreSignal> storeSignal;

 private:
  UiContext context_;
  UiContext valueContext_;
};
