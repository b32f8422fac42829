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

// The remote's address with its QR code and the way out. Standard output only (the terminal of
// the user who started the process, never a log file).
void printRemote(const std::string& url) {
  if (auto code = QrCode::encode(url)) std::printf("%s", qrText(*code).c_str());
  std::printf("Ctrl-C stops it.\n");
  std::fflush(stdout);
}

// Tells the user at the terminal what the headless start does once its start has settled: the
// speakers playing and the phone remote, or why it does not play (the remote stays up so the
// start can be retried from the phone).
void tellOutcome(AppStore& store) {
  std::optional<std::string> url;
  if (store.remote) url = store.remote->pairingURL();
  if (store.live) {
    // Speakers, not channels: the devices that joined the array.
    std::printf("Quillary is playing through %zu speakers.", store.liveMemberUIDs.get().size());
  } else if (store.lastFailure.get()) {
    std::printf("%s\n", store.lastFailure.get()->message.c_str());
  } else {
    std::printf("Quillary is not playing: no speakers are chosen yet.");
  }
  if (!url) {
    std::printf(" The phone remote could not start. Ctrl-C stops it.\n");
    std::fflush(stdout);
    return;
  }
  // The failure text ends its own line; the other sentences run on into the remote's address.
  const bool failed = !store.live && store.lastFailure.get();
  std::printf("%sPhone remote: %s\n", failed ? "" : " ", url->c_str());
  printRemote(*url);
}

// Starts the array over the speakers the user chose before, then tells the outcome once the
// start has settled (the engine's start completes on the main loop).
StoreRegistrar::Subscription startHeadless(const std::shared_ptr<AppStore>& store) {
  if (!store) return {};
  if (store->canStart()) store->startStop();
  if (!store->starting) {
    tellOutcome(*store);
    return {};
  }
  std::weak_ptr<AppStore> weak = store;
  auto told = std::make_shared<bool>(false);
  return store->observe([weak, told](const StoreChanges&) {
    auto s = weak.lock();
    if (!s || *told || s->starting) return;
    *told = true;
    tellOutcome(*s);
  });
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

  auto startWatch = startHeadless(app.store());
  mainLoop.run();
  return 0;
}
