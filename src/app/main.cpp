// The process entry: reads the command line (--help, or an argument it does not know, ends here
// before anything starts), makes the main loop, then QuillaryApp runs the start-up in its fixed
// order (the settings migration, the crash-test hook, the single-instance hand-over, the engine,
// the discovery and the store, a launch mode when one is asked for, else the normal start).
// The normal start shows the main window on Qt's event loop (WindowRun); the headless launch
// modes run on our own run loop and never make a QApplication. Every way out ends through
// platform::exitNow: SIGTERM and SIGINT through the store's handler, a launch mode when it is
// done, the window's quit once Qt's event loop returns.
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppArguments.hpp"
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
  // Before the lock, the ports and the files: asking for help starts nothing.
  const auto arguments = AppArguments::read(std::vector<std::string>(argv + 1, argv + argc));
  if (arguments.action == AppArguments::Reading::Action::help) {
    std::fputs(AppArguments::usage().c_str(), stdout);
    return 0;
  }
  if (arguments.action == AppArguments::Reading::Action::bad) {
    std::fprintf(stderr, "quillary: unknown argument \"%s\"\n%s", arguments.unknown.c_str(), AppArguments::usage().c_str());
    return 2;
  }
  // Before any thread exists, so that every thread inherits the blocked mask and SIGTERM and
  // SIGINT reach the main loop's handlers instead of ending the process.
  platform::SignalHub::blockTerminationSignals();
  // Which main loop runs is decided before the start-up, from the same environment reading the
  // dispatcher makes: the window's toolkit only for the normal start and SNAPSHOT.
  const auto* mode = LaunchDispatcher::select(LaunchDispatcher::processEnvironment());
  if (!mode || mode->variable == "SNAPSHOT") WindowRun::run(argc, argv, mode != nullptr);
  runHeadless();
}
