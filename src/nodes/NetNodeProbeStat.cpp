// The "STAT" exchange: 4 ASCII bytes (or the signed "STAS" of 20) to the node's audio port, one
// UTF-8 line of at most 512 bytes back. Sockets are connected to the address polled, so a
// datagram from anywhere else never counts as the node's reply.
#include <array>
#include <atomic>

#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodeProbe.hpp"
#include "platform/HostClock.hpp"
#include "nodes/NodeWire.hpp"

namespace {

constexpr std::array<uint8_t, 4> kStatRequest = {'S', 'T', 'A', 'T'};

// A fresh socket connected to address with the given receive time-out; none on failure.
std::optional<UdpSocket> connectedSocket(const UdpAddress& address, int timeoutMs) {
  auto socket = UdpSocket::open();
  if (!socket) return std::nullopt;
  if (!socket->setReceiveTimeout(int64_t(std::max(timeoutMs, 1)) * 1000)) return std::nullopt;
  if (!socket->connect(address)) return std::nullopt;
  return socket;
}

}  // namespace

uint64_t NetNodeProbe::requestCount() {
  static std::atomic<uint64_t> last{0};
  uint64_t previous = last.load();
  uint64_t count;
  do {
    count = std::max<uint64_t>(HostClock::now() / 1000, previous + 1);
  } while (!last.compare_exchange_weak(previous, count));
  return count;
}

std::optional<NetNodeSign::Key> NetNodeProbe::requestKey() const {
  std::optional<std::vector<uint8_t>> nonce;
  {
    std::lock_guard<UnfairLock> l(lock_);
    if (signedMissed_ || !telemetry_.sig || *telemetry_.sig != NetNodeSign::kSessionScheme || !telemetry_.nonce ||
        statInt(statusLine_, " req") != 2)
      return std::nullopt;
    nonce = telemetry_.nonce;
  }
  const auto held = NetNode::key(uid_);
  if (held.kind != NetNode::KeyState::Kind::present) return std::nullopt;
  return NetNodeSign::sessionKey(NetNodeSign::Key(held.key), *nonce);
}

std::optional<std::string> NetNodeProbe::stat(const std::string& host, uint16_t port, int timeoutMs,
                                              std::span<const uint8_t> request) {
  auto address = resolve(host, port);
  if (!address) return std::nullopt;
  auto socket = connectedSocket(*address, timeoutMs);
  if (!socket || !socket->send(request.empty() ? std::span<const uint8_t>(kStatRequest) : request))
    return std::nullopt;
  std::array<uint8_t, NetNodeStatus::kMaxReplyBytes> buffer{};
  auto n = socket->receive(buffer);
  if (!n || *n == 0) return std::nullopt;
  markConfirmed(host, now());
  confirmAddrAndBump(host, address->dotted());
  return NetNodeStatus::replyLine({buffer.data(), *n});
}

bool NetNodeProbe::statAt(const std::string& ip, uint16_t port, int timeoutMs) {
  auto address = UdpAddress::parse(ip, port);
  if (!address) return false;
  auto socket = connectedSocket(*address, timeoutMs);
  if (!socket || !socket->send(kStatRequest)) return false;
  std::array<uint8_t, NetNodeStatus::kMaxReplyBytes> buffer{};
  return socket->receive(buffer).has_value();
}

bool NetNodeProbe::proveEra(std::span<const uint8_t> nonce) const {
  const auto held = NetNode::key(uid_);
  if (held.kind != NetNode::KeyState::Kind::present) return true;
  const auto session = NetNodeSign::sessionKey(NetNodeSign::Key(held.key), nonce);
  auto address = resolve(host_, port_);
  if (!address) return false;
  auto socket = connectedSocket(*address, kStatTimeoutMs);
  const uint64_t count = requestCount();
  if (!socket || !socket->send(NetNodeSign::tims(count, session))) return false;
  std::array<uint8_t, 64> buffer{};
  // Replies to anything else the node was asked on this socket are none; only this count's reply
  // under this key proves the run.
  for (int datagrams = 0; datagrams < 4; ++datagrams) {
    auto n = socket->receive(buffer);
    if (!n) return false;
    if (NodeWire::acceptTimeReply({buffer.data(), *n}, count, &session, nullptr) == NodeWire::ReplyVerdict::accepted)
      return true;
  }
  return false;
}
