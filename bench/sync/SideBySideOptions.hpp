#pragma once
// The side-by-side bench's command line.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/WifiLink.hpp"

namespace SyncBench {

struct Options {
  std::string fifo, record = "sync-rec", oursA = "sync-c", oursB = "sync-d";
  std::vector<pid_t> snapClients;
  pid_t pulseServer = 0;  // the pulse server the other system's clients play through (0: none)
  double settleS = 15, measureS = 60;
  std::string logDir = ".";
  std::vector<double> ppms = {100};
  // Each of our nodes behind its own relay of this profile; with two (--link A,B), node 1 behind
  // one of A and node 2 behind one of B.
  std::optional<WifiLinkProfile> link, link2;
  uint64_t linkSeed = 1;
  const WifiLinkProfile& linkOf(int n) const { return n == 1 && link2 ? *link2 : *link; }
  // Whether node n's link makes every datagram wait (its samples tell the offset to hundreds of
  // µs, not to a few).
  bool legsWait(int n) const { return link && linkOf(n).jitterMeanUs > 0; }
  std::vector<int> relayCpus;  // node n's relay on relayCpus[n] (none: anywhere)
};

// The options of argv; none when one is unknown, malformed or missing.
std::optional<Options> parse(int argc, char** argv);

}  // namespace SyncBench
