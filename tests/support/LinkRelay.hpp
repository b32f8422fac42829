#pragma once
// LinkRelay: a user-space stand-in for the Wi-Fi link between the host and one node, on
// loopback. Clients (the host's sender, its status poller) send to address(); the relay passes
// each datagram on to the node from a socket of that client's own, and the node's answers back
// to the client, each direction through its own WifiLink (the profile's delay, jitter, losses,
// reordering and duplicates from the seed), both held by the same stalls. A client silent for
// 10 s loses its socket (a status poller asks from a fresh socket each time).
//
// One thread of its own ("test.relay", real-time when the process may) waits on the sockets and
// on the next delivery that is due; start() and stop() on the owner's thread; the readers from
// any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WifiLink.hpp"
#include "platform/UdpSocket.hpp"

class LinkRelay {
 public:
  // The first stall begins firstStallAfterS after start() (the stalls then come every
  // profile.stallEveryUs).
  LinkRelay(UdpAddress node, WifiLinkProfile profile, uint64_t seed, double firstStallAfterS);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // Called on the relay's thread with each datagram offered towards the node and whether any copy
  // of it will be delivered; before start().
  void watchToNode(std::function<void(std::span<const uint8_t> bytes, bool delivered)> watch) {
    watchToNode_ = std::move(watch);
  }

  // Binds a loopback port and starts the thread. False with a reason when it cannot.
  bool start(std::string* error = nullptr);
  void stop();

  // Moves the stalls: the first begins afterS from now (then every profile.stallEveryUs).
  void stallAfter(double afterS);

  // Where clients send.
  UdpAddress address() const { return address_; }
  const WifiLinkProfile& profile() const { return profile_; }

  struct Counts {
    int64_t offered = 0, lost = 0, duplicated = 0, delivered = 0;
  };
  // Towards the node (0) and back (1).
  Counts counts(int direction) const;
  // The stalls (host ns, begin and end) that began in [fromNs, toNs).
  std::vector<std::pair<uint64_t, uint64_t>> stallsBetween(uint64_t fromNs, uint64_t toNs) const;

 private:
  struct Client;
  struct Pending;
  void run();

  UdpAddress node_;
  WifiLinkProfile profile_;
  uint64_t seed_;
  double firstStallAfterS_;
  std::atomic<double> firstStallUs_{0};
  std::atomic<bool> stallsMoved_{false};
  UdpSocket front_;
  UdpAddress address_;
  std::function<void(std::span<const uint8_t>, bool)> watchToNode_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex countsMutex_;
  Counts counts_[2];
};
