// The "STAT" exchange: 4 ASCII bytes to the node's audio port, one UTF-8 line of at most 512
// bytes back. Sockets are connected to the address polled, so a datagram from anywhere else
// never counts as the node's reply.
#include <array>

#include "nodes/NetNodeProbe.hpp"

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

std::optional<std::string> NetNodeProbe::stat(const std::string& host, uint16_t port, int timeoutMs) {
  auto address = resolve(host, port);
  if (!address) return std::nullopt;
  auto socket = connectedSocket(*address, timeoutMs);
  if (!socket || !socket->send(kStatRequest)) return std::nullopt;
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
