// sync_tcp_relay: puts a TCP service behind a Wi-Fi link profile for bench/sync/side_by_side.sh
// (the other system's clients reach its server through one each).
//   sync_tcp_relay --to PORT --link PROFILE [--seed N] [--first-stall-s S] [--stagger TENTHS]
// (the first stall S seconds after it starts, 20 by default, and TENTHS tenths of the profile's
// stall period later than that: 5 puts a second relay's stalls half way between a first's).
// Prints "port N" (where clients connect) once it listens, then relays until SIGTERM or SIGINT,
// and at the end one line per direction of what it carried.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "TcpLinkRelay.hpp"

int main(int argc, char** argv) {
  int to = 0;
  std::optional<WifiLinkProfile> link;
  uint64_t seed = 1;
  double firstStallS = 20;
  int staggerTenths = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--to") to = std::atoi(v.c_str());
    else if (k == "--link") link = wifiLinkProfile(v);
    else if (k == "--seed") seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--first-stall-s") firstStallS = std::atof(v.c_str());
    else if (k == "--stagger") staggerTenths = std::atoi(v.c_str());
    else to = -1;
  }
  if (to <= 0 || to > 65535 || !link || argc % 2 != 1 || staggerTenths < 0 || staggerTenths > 9) {
    std::fprintf(stderr, "usage: %s --to PORT --link PROFILE [--seed N] [--first-stall-s S] [--stagger 0-9]\n", argv[0]);
    return 2;
  }
  firstStallS += staggerTenths * link->stallEveryUs / 1e7;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the threads, which inherit it
  TcpLinkRelay relay(uint16_t(to), *link, seed, firstStallS);
  std::string error;
  if (!relay.start(&error)) {
    std::fprintf(stderr, "sync_tcp_relay: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", unsigned(relay.port()));
  std::fflush(stdout);
  int got = 0;
  sigwait(&signals, &got);
  relay.stop();
  for (int d = 0; d < 2; ++d) {
    const auto c = relay.counts(d);
    std::fprintf(stderr, "sync_tcp_relay %s: %lld connections, %lld chunks, %lld lost and sent again, %lld bytes\n",
                 d == 0 ? "to the server" : "back", (long long)c.connections, (long long)c.chunks, (long long)c.lost,
                 (long long)c.bytes);
  }
  return 0;
}
