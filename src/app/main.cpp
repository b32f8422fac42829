// The process entry: makes the main loop, then QuillaryApp runs the start-up in its fixed
// order (the settings migration, the crash-test hook, the single-instance hand-over, the engine,
// the discovery and the store, a launch mode when one is asked for, else the normal start).
// The normal start shows the main window on Qt's event loop (WindowRun); the headless launch
// modes run on our own run loop and never make a QApplication. Every way out ends through
// platform::exitNow: SIGTERM and SIGINT through the store's handler, a launch mode when it is
// done, the window's quit once Qt's event loop returns.
#include "app/LaunchDispatcher.hpp"
#include "app/QuillaryApp.hpp"
#include "app/WindowRun.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"

namespace {

// The headless launch modes: our own run loop, no QApplication. A mode ends the process in run().
[[noreturn]] void runHeadless() {
  RunLoop mainLoop;
  MainLoop::setMain(&mainLoop);
  QuillaryApp app;
  app.run();
  mainLoop.run();
  platform::exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked mask and SIGTERM and
  // SIGINT reach the main loop's handlers instead of ending the process.
  platform::SignalHub::blockTerminationSignals();
  // Which main loop runs is decided before the start-up, from the same environment reading the
  // dispatcher makes: the window's toolkit only for the normal start and SNAPSHOT.
  const auto* mode = LaunchDispatcher::select(LaunchDispatcher::processEnvironment());
  if (!mode || mode->variable == "SNAPSHOT") WindowRun::run(argc, argv, mode != nullptr);
  runHeadless();
}
