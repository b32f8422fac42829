// A small program the platform tests start. "signal": blocks the termination signals, answers
// SIGINT on its main loop and ends through exitNow. "exit": ends at once through exitNow(3)
// with output still in the standard output buffer.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/ProcessExit.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"

int main(int argc, char** argv) {
  platform::SignalHub::blockTerminationSignals();
  RunLoop loop;
  MainLoop::setMain(&loop);
  platform::addExitFlusher([] { std::printf("flusher ran\n"); });

  if (argc > 1 && std::strcmp(argv[1], "exit") == 0) {
    std::printf("buffered line\n");
    platform::exitNow(3);
  }

  platform::SignalHub::shared().subscribe(SIGINT, [&loop](int signal) {
    std::printf("signal %d on loop: %s\n", signal, loop.isLoopThread() ? "yes" : "no");
    std::printf("last line\n");
    platform::exitNow(0);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  loop.run();
  return 1;
}
