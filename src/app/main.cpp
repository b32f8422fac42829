// The process entry: makes the main loop, carries the earlier product's settings over once,
// crashes on purpose when the crash test asks for it, runs a headless launch mode when one is
// asked for, else starts the application.
#include "app/LaunchDispatcher.hpp"
#include "appservices/CrashReports.hpp"
#include "appservices/HouseholdMonitor.hpp"
#include "appservices/Migration.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"

int main() {
  // Before any thread exists, so that every thread inherits the blocked mask and SIGTERM and
  // SIGINT reach the main loop's handlers instead of ending the process.
  platform::SignalHub::blockTerminationSignals();
  RunLoop mainLoop;
  MainLoop::setMain(&mainLoop);

  // Before anything reads a setting.
  Migration::runAtLaunch();
  // Ends the process here when CRASH_TEST asks for a crash.
  CrashReports::testHookIfRequested();
  // Ends the process here when a release copy already runs (it is asked to come forward).
  HouseholdMonitor::yieldToRunningInstance();

  LaunchDispatcher::Context context{LaunchDispatcher::processEnvironment(), nullptr};
  if (const auto* mode = LaunchDispatcher::select(context.env)) {
    // Flushes the streams and ends without running static destructors under live threads.
    platform::exitNow(mode->run(context));
  }

  LaunchDispatcher::printLine(
      "quillary: no launch mode asked for; the window is not part of this build yet.");
  return 0;
}
