#pragma once
// The sender bench's stand-in nodes: loopback (or off-core) receivers that count first copies,
// answer time sync (signed) and record the kernel's arrival time of every packet.
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "nodes/trust/Record.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Sign.hpp"
#include "platform/UdpSocket.hpp"

namespace sender_bench {

// The stand-in session of the keyed streams: the long-term key both ways, which the receivers
// open and sign with.
NodeSession::Keys benchSession(const NetNodeSign::Key& key);

// Receivers: count first copies, answer time sync (signed), record arrival times. One receiving
// thread per 16 sockets, on processor `cpu` when it is not negative. They listen on `at` (any
// port), loopback unless the run goes over an OffCoreLink.
class Receivers {
 public:
  Receivers(int count, const NetNodeSign::Key& key, UdpAddress at = UdpAddress::loopback(0), int cpu = -1);
  ~Receivers();
  uint16_t port(int i) const { return sockets_[std::size_t(i)].localAddress()->port; }
  // (sequence, kernel arrival µs) of the first copies of node i; read after the run.
  const std::vector<std::pair<uint32_t, double>>& arrivals(int i) const { return arrivals_[std::size_t(i)]; }
  // Audio datagrams of node i that were not new (a packet, or a half of one, that came before):
  // healing copies and late packets; and of those the ones of a packet's first datagram (one a
  // packet, however many datagrams it takes).
  int64_t notNew(int i) const { return notNew_[std::size_t(i)]; }
  int64_t notNewFirstParts(int i) const { return notNewFirst_[std::size_t(i)]; }
  // Audio datagrams of every node, and their bytes, over the run.
  int64_t datagrams() const { return datagrams_.load(); }
  int64_t bytes() const { return bytes_.load(); }

 private:
  void run(std::size_t first, std::size_t last);

  NetNodeSign::Key key_;
  NodeSession::Keys session_;
  NodeRecord::Key recordKey_;
  std::vector<UdpSocket> sockets_;
  std::vector<int64_t> maxSeq_;
  std::vector<int64_t> notNew_;
  std::vector<int64_t> notNewFirst_;
  // The datagrams seen lately of each node: (sequence × 2 + half) + 1 at its place in the ring.
  static constexpr std::size_t kSeenRing = 8192;
  std::vector<std::vector<uint64_t>> seen_;
  std::vector<std::vector<std::pair<uint32_t, double>>> arrivals_;
  std::atomic<int64_t> datagrams_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace sender_bench
