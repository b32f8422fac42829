#pragma once
// LinkRelay: a user-space stand-in for the Wi-Fi link between the host and one node, on
// loopback. Clients (the host's sender, its status poller) send to address(); the relay passes
// each datagram on to the node from a socket of that client's own, and the node's answers back
// to the client, each direction through its own WifiLink (the profile's delay, jitter, losses,
// reordering and duplicates from the seed), both held by the same stalls. Each datagram waits in
// the queue its DSCP mark chooses (WifiLink: the voice category's, or the rest's). A client
// silent for 10 s loses its socket (a status poller asks from a fresh socket each time).
//
// A thread per direction ("test.relay.to", "test.relay.back"; real-time when the process may), so
// a time request never waits behind the other direction's audio. Each datagram is due at its
// kernel arrival stamp plus kTransitUs plus the profile's delay: what the relay's own wake and
// work take is inside the transit, the same on both legs, so the round trips a clock fit takes
// through it see the profile's delays and not the relay's scheduling. A thread sleeps until
// kSpinUs before the next due datagram, then spins to its deadline; for a time-sync datagram
// (a tag beginning "TIM") it spins from kTransitUs before, since on a loaded machine even a
// real-time thread's timer may wake it a millisecond late, while the audio's datagrams have the
// node's jitter margin to absorb that. How late each datagram left beyond its deadline (the
// relay's own error) is kept per direction, for all and for the time-sync ones: lateness().
// start() and stop() on the owner's thread; the readers from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Every datagram's fixed transit through the relay, beyond the profile's delay, and how long
  // before a datagram's deadline its thread stops sleeping and spins.
  static constexpr double kTransitUs = 2000;
  static constexpr double kSpinUs = 60;
  static constexpr double kStepAsideUs = 50;

  // The first stall begins firstStallAfterS after start() (the stalls then come every
  // profile.stallEveryUs).
  LinkRelay(UdpAddress node, WifiLinkProfile profile, uint64_t seed, double firstStallAfterS);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // Called on a relay thread with each datagram offered towards the node (direction 0) or back
  // (1), its arrival stamp at the relay (host ns: about when its sender sent it) and when its first
  // copy is due out of the relay (host ns; 0 when no copy will be delivered); before start().
  using Watch = std::function<void(int direction, std::span<const uint8_t> bytes, uint64_t arrivalNs, uint64_t dueNs)>;
  void watch(Watch watch) { watch_ = std::move(watch); }

  // Runs both threads on this processor (before start()): the relay's own wake and send then
  // do not wait behind whatever else the machine runs there.
  void pinTo(int cpu) { cpu_ = cpu; }
  // How the threads run, once both have begun: "real-time (SCHED_FIFO 70) on CPU 3", or what they
  // could not get and why ("normal priority: real-time refused (errno 1)", "not pinned: ...").
  std::string scheduling() const;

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
  // How late the datagrams left beyond their deadlines, towards the node (0) and back (1): all of
  // them, or only the time-sync ones.
  struct Lateness {
    int64_t count = 0;
    double p50Us = 0, p99Us = 0, maxUs = 0;
  };
  Lateness lateness(int direction, bool timeSyncOnly = false) const;
  // The stalls (host ns, begin and end) that began in [fromNs, toNs).
  std::vector<std::pair<uint64_t, uint64_t>> stallsBetween(uint64_t fromNs, uint64_t toNs) const;

 private:
  struct Client;
  struct Pending;
  // Lateness in µs buckets of 1 µs; the last holds everything beyond.
  static constexpr int kLateBuckets = 20'001;
  void run(int direction);
  void forgetSilentClients(uint64_t nowNs);

  UdpAddress node_;
  int cpu_ = -1;
  mutable std::mutex schedulingMutex_;
  std::string scheduling_[2];  // each thread's own account
  WifiLinkProfile profile_;
  uint64_t seed_;
  double firstStallAfterS_;
  std::atomic<double> firstStallUs_{0};
  std::atomic<uint64_t> stallsMoved_{0};  // counts the moves
  UdpSocket front_;
  UdpAddress address_;
  Watch watch_;
  std::atomic<bool> stop_{false};
  std::thread threads_[2];
  // The clients, added and forgotten by the thread towards the node; the thread back takes a copy
  // when the generation moves (it is woken through clientsChanged_, an eventfd).
  std::mutex clientsMutex_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::atomic<uint64_t> clientsGeneration_{0};
  int clientsChanged_ = -1;
  mutable std::mutex countsMutex_;
  Counts counts_[2];
  std::vector<int64_t> late_[2][2];  // [direction][time sync]
  double lateMaxUs_[2][2] = {};
};
