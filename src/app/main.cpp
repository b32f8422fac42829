// The process entry: makes the main loop, then QuillaryApp runs the start-up in its fixed
// order (the settings migration, the crash-test hook, the single-instance hand-over, the engine,
// the discovery and the store, a launch mode when one is asked for, else the normal start).
// Until the window exists the normal start runs headless on this main loop: the web remote, the
// timers and the household monitor work, and SIGTERM or SIGINT end the process through the
// store's handler.
#include <cstdio>
#include <string>

#include "app/QuillaryApp.hpp"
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

// Tells the user at the terminal how to reach the headless start. Standard output only.
void printHowToReach(const std::shared_ptr<AppStore>& store) {
  std::optional<std::string> url;
  if (store && store->remote) url = store->remote->pairingURL();
  if (!url) {
    std::printf("Quillary is running without its phone remote: the store runs on the simulated engine until the "
                "real engine is connected to it. Ctrl-C stops it.\n");
    std::fflush(stdout);
    return;
  }
  std::printf("Quillary is playing through %d speakers. Phone remote: %s\n", store->routedCount(), url->c_str());
  if (auto code = QrCode::encode(*url)) std::printf("%s", qrText(*code).c_str());
  std::printf("Ctrl-C stops it.\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Before any thread exists, so that every thread inherits the blocked mask and SIGTERM and
  // SIGINT reach the main loop's handlers instead of ending the process.
  platform::SignalHub::blockTerminationSignals();
  // The main loop is chosen before the start-up, so the store's timers are made on the loop
  // that runs them (ours; the window's toolkit loop joins with the window).
  RunLoop mainLoop;
  MainLoop::setMain(&mainLoop);

  QuillaryApp app;
  app.run();

  printHowToReach(app.store());
  mainLoop.run();
  return 0;
}
