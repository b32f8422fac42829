#pragma once
// TcpLinkRelay: the Wi-Fi link of the side-by-side bench for a system that streams over TCP.
// It listens on a loopback port; each connection accepted there is carried to the target port
// through one WifiLink per direction (the same model, profiles and stalls as our nodes' datagram
// relay, LinkRelay), as TCP carries it over such a link:
//   - each chunk read from one side is offered to the link at its arrival and written to the
//     other side when the link delivers it, plus the same fixed transit LinkRelay adds;
//   - a chunk the link loses is sent again one retransmission timeout later (Linux's least,
//     200 ms), and nothing behind it is delivered before it (TCP hands bytes over in order);
//   - reordering and duplicates stay inside the link: TCP puts segments back in order and drops
//     a second copy, so the bytes come out whole and in order, only later.
// The first stall begins firstStallAfterS after start(), then every profile.stallEveryUs.
// A thread for accepting and two per connection (one per direction); start() and stop() on the
// owner's thread, the counters from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/WifiLink.hpp"

class TcpLinkRelay {
 public:
  static constexpr double kRetransmitUs = 200'000;

  TcpLinkRelay(uint16_t targetPort, WifiLinkProfile profile, uint64_t seed, double firstStallAfterS);
  ~TcpLinkRelay();
  TcpLinkRelay(const TcpLinkRelay&) = delete;
  TcpLinkRelay& operator=(const TcpLinkRelay&) = delete;

  // Listens on a free loopback port. False with a reason when it cannot.
  bool start(std::string* error = nullptr);
  // Closes the listener and every connection, and joins the threads.
  void stop();

  uint16_t port() const { return port_; }
  // When the first stall begins (host µs); set by start().
  double firstStallUs() const { return firstStallUs_; }

  // A loopback TCP socket (no Nagle delay) listening on a free port, its port in *port; or one
  // connected to port. -1 when it cannot.
  static int listenOnLoopback(uint16_t* port);
  static int connectToLoopback(uint16_t port);

  struct Counts {
    int64_t connections = 0, chunks = 0, lost = 0, bytes = 0;
  };
  // Towards the target (0) and back (1); connections in both.
  Counts counts(int direction) const;

 private:
  struct Connection;
  void acceptLoop();
  void pump(std::shared_ptr<Connection> c, int direction, uint64_t seed);

  uint16_t target_;
  WifiLinkProfile profile_;
  uint64_t seed_;
  double firstStallAfterS_;
  double firstStallUs_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // connections_, threads_, counts_
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  Counts counts_[2];
};
