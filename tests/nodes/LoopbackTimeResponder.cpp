#include "LoopbackTimeResponder.hpp"

#include <time.h>

#include <array>

#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"

namespace {
void sleepUs(int64_t us) {
  if (us <= 0) return;
  timespec ts{time_t(us / 1'000'000), long(us % 1'000'000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
double nowUs() { return double(HostClock::now()) / 1000.0; }
}  // namespace

LoopbackTimeResponder::LoopbackTimeResponder(Config config) : config_(std::move(config)) {
  socket_ = std::move(*UdpSocket::bound(UdpAddress::loopback(0)));
  socket_.setReceiveTimeout(20'000);
  address_ = *socket_.localAddress();
  thread_ = std::thread([this] { run(); });
}

LoopbackTimeResponder::~LoopbackTimeResponder() {
  stop_ = true;
  thread_.join();
}

double LoopbackTimeResponder::nodeTimeUs(double host) const {
  return host * (1.0 + config_.driftPpm * 1e-6) + config_.offsetUs;
}

void LoopbackTimeResponder::run() {
  std::array<uint8_t, 128> buf{};
  while (!stop_) {
    UdpAddress from;
    auto n = socket_.receive(buf, &from);
    if (!n) continue;
    const std::span<const uint8_t> bytes(buf.data(), *n);
    // A keyed responder answers only its session's sealed requests; an unkeyed one only "TIMQ".
    std::optional<NodeSession::Request> sealed;
    std::optional<NodeWire::TimeRequest> plain;
    if (config_.session) sealed = NodeSession::openRequest("TIMS", bytes, *config_.session);
    else plain = NodeWire::parseTimeRequest(bytes, nullptr);
    if (!sealed && (!plain || plain->isSigned)) continue;
    if (replies_.load() >= config_.maxReplies) continue;
    sleepUs(config_.delayUs / 2);
    NodeWire::TimeReply reply;
    reply.t0Us = sealed ? sealed->t0 : plain->t0Us;
    reply.recvUs = uint64_t(nodeTimeUs(nowUs()));
    reply.sendUs = uint64_t(nodeTimeUs(nowUs()));
    reply.playoutUs = config_.playoutUs;
    std::array<uint8_t, NodeSession::kTimrBytes> out{};
    std::size_t len = NodeWire::writeTimr(out, reply, nullptr);
    if (sealed && !config_.answerUnsigned)
      len = NodeSession::writeTimr(out, reply.t0Us, reply.recvUs, reply.sendUs, reply.playoutUs, sealed->count,
                                   *config_.session, cipher_);
    sleepUs(config_.delayUs - config_.delayUs / 2);
    socket_.sendTo(from, std::span<const uint8_t>(out.data(), len));
    replies_ += 1;
  }
}
