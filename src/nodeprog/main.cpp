// quillary-node: turns a small computer next to a speaker into a network node of the array.
// It prints one start line on standard output, logs to standard error and runs until
// SIGINT or SIGTERM. A bad argument or a busy audio port ends it with a message and status 2
// or 1.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nodeprog/NodeOptions.hpp"
#include "nodeprog/NodeServer.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = NodeOptions::parse(args, &error);
  if (!options) {
    std::fprintf(stderr, "quillary-node: %s\n%s", error.c_str(), NodeOptions::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(NodeOptions::helpText().c_str(), stdout);
    return 0;
  }

  // Every thread inherits the blocked stop signals; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A window-stream FIFO whose reader went away must not end the node.
  signal(SIGPIPE, SIG_IGN);

  auto server = NodeServer::make(*options, &error);
  if (!server) {
    std::fprintf(stderr, "quillary-node: %s\n", error.c_str());
    return 1;
  }
  if (!server->start(&error)) {
    std::fprintf(stderr, "quillary-node: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", server->startLine().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->stop();
  return 0;
}
