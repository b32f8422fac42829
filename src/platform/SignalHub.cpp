/*
 * Turns SIGTERM and SIGINT into ordinary calls on the main loop. subscribe() stores a handler and,
 * while no watcher is running, tries to start one; that detached thread waits in read() on a
 * signalfd and passes each signal number to deliver(), which posts the matching handlers. mutex_
 * guards the handler list, which subscribing threads and the main loop share.
 */
#include "platform/SignalHub.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/Log.hpp"
#include "platform/MainLoop.hpp"

namespace platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void SignalHub::blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalHub& SignalHub::shared() {
  // Never destroyed: the watcher thread and late handlers may run while statics are torn down.
  static SignalHub* hub = new SignalHub();
  return *hub;
}

bool SignalHub::subscribe(int signal, Handler handler) {
  if (signal != SIGTERM && signal != SIGINT) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.emplace_back(signal, std::move(handler));
  if (!watching_) startWatcherLocked();
  return true;
}

void SignalHub::startWatcherLocked() {
  sigset_t set = terminationSet();
  // The watcher reads the signals; it must never have them delivered the default way.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    Log::line("signals", "Could not watch termination signals (signalfd failed).");
    return;
  }
  // Set only once the signalfd exists: after a failed attempt the handler stays registered and the
  // next subscribe() tries again.
  watching_ = true;
  std::thread([this, fd, set] {
    sigset_t blocked = set;
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (;;) {
      signalfd_siginfo info{};
      ssize_t n = ::read(fd, &info, sizeof info);
      if (n == ssize_t(sizeof info)) {
        deliver(int(info.ssi_signo));
      } else if (n < 0 && errno != EINTR) {
        Log::line("signals", "Reading termination signals failed; they are no longer watched.");
        return;
      }
    }
  }).detach();
}

void SignalHub::deliver(int signal) {
  if (!MainLoop::hasMain()) return;
  MainLoop::main().post([this, signal] {
    // The handlers are copied under the mutex and called after it is released, since one that
    // calls subscribe() would otherwise lock the same non-recursive mutex again.
    std::vector<Handler> run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [sig, handler] : handlers_) {
        if (sig == signal) run.push_back(handler);
      }
    }
    for (auto& handler : run) handler(signal);
  });
}

}  // namespace platform
