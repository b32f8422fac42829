// The process entry: makes the main loop, then QuillaryApp runs the start-up in its fixed
// order (the settings migration, the crash-test hook, the single-instance hand-over, the engine,
// the discovery and the store, a launch mode when one is asked for, else the normal start).
// The normal start shows the main window on Qt's event loop; the headless launch modes run on our
// own run loop and never make a QApplication. SIGTERM or SIGINT end the process through the
// store's handler either way.
#include <cstdio>
#include <string>

#include <QApplication>

#include "app/LaunchDispatcher.hpp"
#include "app/QtWindowCapture.hpp"
#include "app/QuillaryApp.hpp"
#include "app/WindowStart.hpp"
#include "appservices/AlertPresenter.hpp"
#include "model/BundleInfo.hpp"
#include "ui/QtAlertPresenter.hpp"
#include "ui/QtMainLoop.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"
#include "platform/net/QrCode.hpp"
#include "store/AppStore.hpp"

namespace {

// The QR code as text for a terminal: two rows of modules per line in half blocks, with a
// quiet zone.
std::string qrText(const QrCode& code) {
  constexpr int kQuiet = 2;
  const int side = code.size + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    return x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
  };
  std::string text;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y), bottom = y + 1 < side && dark(x, y + 1);
      // Light is drawn (a full block), dark is left blank: the terminal's dark background
      // becomes the code's dark modules.
      text += top ? (bottom ? " " : "\u2584") : (bottom ? "\u2580" : "\u2588");
    }
    text += "\n";
  }
  return text;
}

// The remote's address with its QR code and the way out. Standard output only (the terminal of
// the user who started the process, never a log file).
void printRemote(const std::string& url) {
  if (auto code = QrCode::encode(url)) std::printf("%s", qrText(*code).c_str());
  std::printf("Ctrl-C stops it.\n");
  std::fflush(stdout);
}

// Tells the user at the terminal where the phone remote is (the window shows the rest).
void tellRemote(AppStore& store) {
  if (!store.remote) return;
  const auto url = store.remote->pairingURL();
  if (!url) return;
  std::printf("Phone remote: %s\n", url->c_str());
  printRemote(*url);
}

// The headless launch modes: our own run loop, no QApplication. A mode ends the process in run().
int runHeadless() {
  RunLoop mainLoop;
  MainLoop::setMain(&mainLoop);
  QuillaryApp app;
  app.run();
  mainLoop.run();
  return 0;
}

// The normal start and the snapshot renderer: a QApplication and Qt's event loop as the main
// queue, made before the start-up so the crash hooks, the store's timers and the window share it.
int runWindowed(int argc, char** argv, bool snapshot) {
  WindowStart::choosePlatform(snapshot);
  QApplication qtApp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillary"));
  // The snapshot renderer runs on the manual clock: its sample store reads one fixed time, so a
  // render does not depend on when it ran (timers wait; posted work still runs).
  QtMainLoop mainLoop(snapshot ? QtMainLoop::ClockKind::manual : QtMainLoop::ClockKind::host);
  MainLoop::setMain(&mainLoop);

  // The capture source exists before the store, which hands it to the window stream; it finds
  // the main window once the window exists.
  const auto identifier = BundleInfo::value(BundleInfo::kIdentifier);
  auto capture = std::make_shared<QtWindowCapture>(identifier && !identifier->empty() ? identifier : std::nullopt);
  // Alerts (the update check's, from the start-up on) are Qt message boxes.
  AlertPresenter::setShared(std::make_shared<QtAlertPresenter>());
  QuillaryApp app;
  app.setWindowCapture(capture);
  app.run();  // SNAPSHOT ends the process here

  WindowParts parts(app.store(), capture);
  parts.window().show();
  tellRemote(*app.store());
  const int status = qtApp.exec();
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked mask and SIGTERM and
  // SIGINT reach the main loop's handlers instead of ending the process.
  platform::SignalHub::blockTerminationSignals();
  // Which main loop runs is decided before the start-up, from the same environment reading the
  // dispatcher makes: the window's toolkit only for the normal start and SNAPSHOT.
  const auto* mode = LaunchDispatcher::select(LaunchDispatcher::processEnvironment());
  if (!mode || mode->variable == "SNAPSHOT") return runWindowed(argc, argv, mode != nullptr);
  return runHeadless();
}
