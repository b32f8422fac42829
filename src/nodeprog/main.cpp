// quillary-node: turns a small computer next to a speaker into a network node of the array.
// It prints one start line on standard output, logs to standard error and runs until
// SIGINT or SIGTERM. What ends it early ends it with a message and a status that says whether a
// later start may mend it (NodeExit: 1 may, 2, 77 and 78 need the user).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nodeprog/NodeExit.hpp"
#include "nodeprog/NodeOptions.hpp"
#include "nodeprog/NodeServer.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = NodeOptions::parse(args, &error);
  if (!options) {
    std::fprintf(stderr, "quillary-node: %s\n%s", error.c_str(), NodeOptions::usage().c_str());
    return NodeExit::kUsage;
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

  int status = NodeExit::kRetry;
  auto server = NodeServer::make(*options, &error, &status);
  if (!server) {
    std::fprintf(stderr, "quillary-node: %s\n", error.c_str());
    return status;
  }
  if (!server->start(&error)) {
    std::fprintf(stderr, "quillary-node: %s\n", error.c_str());
    return NodeExit::kRetry;
  }
  std::printf("%s\n", server->startLine().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->stop();
  return server->endStatus();
}
