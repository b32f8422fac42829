// The status exchange: "STAT" (4 ASCII bytes) to the node's audio port, one UTF-8 line of at most
// 512 bytes back; and for a keyed node the session's handshake and its "STAS", whose line comes
// back tagged. Sockets are connected to the address polled, so a datagram from anywhere else
// never counts as the node's reply.
#include <array>
#include <chrono>

#include "nodes/trust/HostStampFloor.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Pairing.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "platform/SecureRandom.hpp"

namespace {

constexpr std::array<uint8_t, 4> kStatRequest = {'S', 'T', 'A', 'T'};
// Datagrams read while waiting for one answer: others (stray or forged answers on the socket)
// are passed over, a few at most.
constexpr int kDatagramsPerAnswer = 8;

// A fresh socket connected to address with the given receive time-out; none on failure.
std::optional<UdpSocket> connectedSocket(const UdpAddress& address, int timeoutMs) {
  auto socket = UdpSocket::open();
  if (!socket) return std::nullopt;
  if (!socket->setReceiveTimeout(int64_t(std::max(timeoutMs, 1)) * 1000)) return std::nullopt;
  if (!socket->connect(address)) return std::nullopt;
  return socket;
}

// Reads datagrams until accept takes one (true) or the time-out or the datagram limit ends the
// wait (false).
template <typename Accept>
bool awaitAnswer(UdpSocket& socket, std::span<uint8_t> buffer, Accept&& accept) {
  for (int i = 0; i < kDatagramsPerAnswer; ++i) {
    auto n = socket.receive(buffer);
    if (!n) return false;
    if (accept(std::span<const uint8_t>(buffer.data(), *n))) return true;
  }
  return false;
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

std::optional<std::string> NetNodeProbe::statSession(const std::string& host, uint16_t port, int timeoutMs,
                                                     const NodeSession::Keys& session) {
  auto address = resolve(host, port);
  if (!address) return std::nullopt;
  auto socket = connectedSocket(*address, timeoutMs);
  const uint64_t count = NodeSession::nextCount();
  if (!socket || !socket->send(NodeSession::stas(count, session))) return std::nullopt;
  std::array<uint8_t, NetNodeStatus::kMaxReplyBytes> buffer{};
  std::optional<std::string> line;
  awaitAnswer(*socket, buffer, [&](std::span<const uint8_t> reply) {
    const auto opened = NodeSession::openStatusAnswer(reply, count, session);
    if (!opened) return false;
    line = NetNodeStatus::replyLine({reinterpret_cast<const uint8_t*>(opened->data()), opened->size()});
    return line.has_value();
  });
  if (!line) return std::nullopt;
  markConfirmed(host, now());
  confirmAddrAndBump(host, address->dotted());
  return line;
}

std::optional<NodeSession::Keys> NetNodeProbe::handshake(const UdpAddress& address, std::span<const uint8_t> longTerm,
                                                         int timeoutMs,
                                                         const std::optional<NodeSession::Statics>& statics,
                                                         std::optional<NodeSession::Cookie>* cookie) {
  const auto own = statics ? statics : NodeSession::derivedStatics(longTerm, true);
  if (!own) return std::nullopt;
  NodeSession::Initiation initiation(longTerm, *own, NodeSession::hostRun(), NetNode::StampFloor::next());
  auto message = initiation.message();
  if (message && cookie && *cookie) message = initiation.withMac2(**cookie);
  auto socket = connectedSocket(address, timeoutMs);
  if (!message || !socket || !socket->send(*message)) return std::nullopt;
  // The node's answer proves its key and static over this handshake's ephemerals. A node under
  // load answers first with a cookie: the same initiation goes again with its mac2 (once), and
  // the cookie is kept for the next handshakes.
  std::array<uint8_t, 64> buffer{};
  std::optional<NodeSession::Keys> keys;
  bool echoed = false;
  awaitAnswer(*socket, buffer, [&](std::span<const uint8_t> reply) {
    if (!echoed && NodeSession::kindOf(reply) == NodeSession::Kind::cookie) {
      if (const auto fresh = initiation.cookieFrom(reply)) {
        if (cookie) *cookie = *fresh;
        echoed = socket->send(*initiation.withMac2(*fresh));
      }
      return false;
    }
    keys = initiation.finish(reply);
    return keys.has_value();
  });
  return keys;
}

std::optional<NodeSession::Statics> NetNodeProbe::pairedStatics(const std::string& uid) {
  const auto node = NetNode::Pairing::nodeStatic(uid);
  if (!node) return std::nullopt;
  const auto host = NetNode::Pairing::hostStatic();
  if (!host) return std::nullopt;
  return NodeSession::Statics{*host, *node};
}

bool NetNodeProbe::statAt(const std::string& ip, uint16_t port, int timeoutMs) {
  auto address = UdpAddress::parse(ip, port);
  if (!address) return false;
  auto socket = connectedSocket(*address, timeoutMs);
  if (!socket || !socket->send(kStatRequest)) return false;
  std::array<uint8_t, NetNodeStatus::kMaxReplyBytes> buffer{};
  return socket->receive(buffer).has_value();
}

bool NetNodeProbe::answersAt(const std::string& ip, int timeoutMs) const {
  if (NetNode::key(uid_).kind != NetNode::KeyState::Kind::present) return statAt(ip, port_, timeoutMs);
  const auto session = sessionKeys();
  const auto address = UdpAddress::parse(ip, port_);
  if (!session || !address) return false;
  auto socket = connectedSocket(*address, timeoutMs);
  const uint64_t count = NodeSession::nextCount();
  if (!socket || !socket->send(NodeSession::stas(count, *session))) return false;
  std::array<uint8_t, NetNodeStatus::kMaxReplyBytes> buffer{};
  return awaitAnswer(*socket, buffer, [&](std::span<const uint8_t> reply) {
    return NodeSession::openStatusAnswer(reply, count, *session).has_value();
  });
}

bool NetNodeProbe::renewSession(std::span<const uint8_t> longTerm, int timeoutMs) {
  const auto address = resolve(host_, port_);
  if (!address) return false;
  // A node paired by the pairing handshake has its statics kept here; one paired earlier uses the
  // statics derived from its key. A node whose kept static does not match answers nothing.
  std::optional<NodeSession::Cookie> cookie;
  {
    std::lock_guard<UnfairLock> l(lock_);
    cookie = cookie_;
  }
  auto keys = handshake(*address, longTerm, timeoutMs, pairedStatics(uid_), &cookie);
  std::lock_guard<UnfairLock> l(lock_);
  cookie_ = cookie;
  if (!keys) {
    session_.reset();
    return false;
  }
  session_ = *keys;
  sessionsMade_ += 1;
  return true;
}

std::optional<std::string> NetNodeProbe::keyedStatus(std::span<const uint8_t> longTerm) {
  std::optional<NodeSession::Keys> session = sessionKeys();
  if (session) {
    if (auto line = statSession(host_, port_, kStatTimeoutMs, *session)) return line;
  }
  // No session, or the node no longer answers under it (it may run anew): a new one first,
  // unless the polling ended meanwhile.
  if (pollingStopped() || !renewSession(longTerm, kStatTimeoutMs)) return std::nullopt;
  session = sessionKeys();
  if (!session) return std::nullopt;
  return statSession(host_, port_, kStatTimeoutMs, *session);
}

std::optional<NodeSession::Keys> NetNodeProbe::sessionKeys() const {
  std::lock_guard<UnfairLock> l(lock_);
  return session_;
}

int64_t NetNodeProbe::sessionsMade() const {
  std::lock_guard<UnfairLock> l(lock_);
  return sessionsMade_;
}
