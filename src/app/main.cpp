// The process entry: makes the main loop, runs a headless launch mode when one is asked for,
// else starts the application.
#include <cstdio>
#include <cstdlib>

#include "app/LaunchDispatcher.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"

int main() {
  // Before any thread exists, so that every thread inherits the blocked mask and SIGTERM and
  // SIGINT reach the main loop's handlers instead of ending the process.
  platform::SignalHub::blockTerminationSignals();
  RunLoop mainLoop;
  MainLoop::setMain(&mainLoop);

  auto env = LaunchDispatcher::processEnvironment();
  if (const auto* mode = LaunchDispatcher::select(env)) {
    int status = mode->run(env);
    std::fflush(stdout);
    std::exit(status);
  }

  LaunchDispatcher::printLine(
      "quillary: no launch mode asked for; the window is not part of this build yet.");
  return 0;
}
