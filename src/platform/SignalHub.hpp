#pragma once
// SignalHub: delivers SIGTERM and SIGINT to handlers on the main loop instead of ending the
// process at once. blockTerminationSignals() must run first thing in main(), before the main
// loop or any thread exists, so that every thread inherits the blocked mask; the signals then
// stay pending until one watcher thread reads them from a signalfd and posts the handlers of
// that signal to MainLoop::main(), in registration order.
//
// Handlers are never removed (a handler may outlive whatever registered it). Children inherit
// a blocked mask across exec: start them with spawnProcess() (platform/Spawn.hpp), which gives
// them an empty mask.
//
// Any thread may subscribe; handlers run on the main loop's thread.
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

class SignalHub {
 public:
  using Handler = std::function<void(int signal)>;

  // Blocks SIGTERM and SIGINT for the calling thread (and every thread it starts later).
  static void blockTerminationSignals();

  // The process's hub.
  static SignalHub& shared();

  // Runs handler on the main loop each time signal (SIGTERM or SIGINT) arrives. The first
  // subscription starts the watcher thread. False for another signal.
  bool subscribe(int signal, Handler handler);

 private:
  SignalHub() = default;
  void startWatcherLocked();
  void deliver(int signal);

  std::mutex mutex_;
  std::vector<std::pair<int, Handler>> handlers_;
  bool watching_ = false;
};

}  // namespace platform
