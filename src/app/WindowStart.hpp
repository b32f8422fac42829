#pragma once
// WindowStart: the window's share of the normal start. choosePlatform() picks Qt's platform
// before the QApplication exists; WindowParts builds the main window around the application's
// store: the appearance and motion settings of the desktop, the store's desktop hooks (clipboard,
// announcements on the toast pill), the activation hand-over of a second copy and the window
// capture source's window. GUI thread.
#include <memory>

#include "app/MainWindow.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiAppearance.hpp"
#include "ui/kit/UiContext.hpp"
#include "ui/bridge/UiDesktop.hpp"

class AppStore;
class DesktopPortal;
class QtWindowCapture;

namespace WindowStart {

// With QT_QPA_PLATFORM unset: the offscreen platform for the snapshot renderer, and for the
// normal start when neither DISPLAY nor WAYLAND_DISPLAY is set (so a start without a display
// never aborts in Qt).
void choosePlatform(bool snapshot);

}  // namespace WindowStart

class WindowParts {
 public:
  // portal: follow the desktop's settings (false in tests: light, motion on).
  WindowParts(std::shared_ptr<AppStore> store, std::shared_ptr<QtWindowCapture> capture, bool portal = true,
              RootView::Services services = {});
  ~WindowParts();

  MainWindow& window() { return *window_; }
  UiContext& context() { return context_; }

 private:
  std::unique_ptr<DesktopPortal> portal_;
  std::unique_ptr<UiAppearance> appearance_;
  std::unique_ptr<UiMotion> motion_;
  UiDesktop desktop_;
  AppActivation activation_;
  std::unique_ptr<StoreSignal> signal_;
  UiContext context_;
  std::shared_ptr<QtWindowCapture> capture_;
  std::unique_ptr<MainWindow> window_;
};
