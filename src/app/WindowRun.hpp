#pragma once
// WindowRun: the normal start and the snapshot renderer on Qt's event loop. It makes the
// QApplication and Qt's main queue before the start-up (so the crash hooks, the store's timers and
// the window share it), runs the start-up, shows the main window and runs the event loop.
//
// However the window's run ends (the Quit command, closing the last window, the session's quit),
// the process ends through platform::exitNow once the event loop returns, as SIGTERM and SIGINT
// do: the will-terminate step has run on aboutToQuit (the lifecycle line, the engine stopped),
// the exit flushers write what is queued, and no static destructor runs while the node probes,
// the return receiver's source refresh or other pooled work still use what it would destroy.
//
// Main thread, once per process.
#include <functional>

class AppStore;
class WindowParts;

namespace WindowRun {

// Runs once the main window is shown, before the event loop starts (test programs use it to
// drive the window).
using Shown = std::function<void(WindowParts& parts, AppStore& store)>;

[[noreturn]] void run(int argc, char** argv, bool snapshot, const Shown& shown = {});

}  // namespace WindowRun
