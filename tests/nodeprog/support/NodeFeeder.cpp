/*
 * Plays the host's side of the node protocol on a single thread. start() opens a socket per target
 * and, for a keyed one, derives a session key from the node's status line; run() then wakes about
 * every millisecond to ask the time, read the answers and send the audio packets that have fallen
 * due. Accepted answers feed a stream's clock fit, and the fit decides whether its packets carry a
 * playout time. While the thread runs, the test shares just the counts and the playout log with
 * it, under the stream's lock. Both readers index the streams unchecked, so they need a successful
 * start().
 */
#include "nodeprog/support/NodeFeeder.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "nodes/NodeClockFit.hpp"
#include "nodes/NodeWire.hpp"
#include "platform/HostClock.hpp"

namespace {

// One waiting datagram with the kernel's receive time converted to the host clock (ns); the
// time is 0 when the kernel gave none.
std::optional<std::size_t> receiveStamped(int fd, std::span<uint8_t> buffer, uint64_t* hostNs) {
  // Aligned as a cmsghdr because the CMSG macros read the header in place; there is room for one
  // timespec.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes an empty queue an error, which ends the caller's read loop instead of
  // blocking the send thread.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  *hostNs = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec wall;
      // Copied out because CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&wall, CMSG_DATA(c), sizeof wall);
      timespec nowWall, nowMono;
      clock_gettime(CLOCK_REALTIME, &nowWall);
      clock_gettime(CLOCK_MONOTONIC, &nowMono);
      const int64_t wallNs = int64_t(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
      // The stamp is wall time, while the feeder works in monotonic time, so the present distance
      // between the two clocks is taken off. With a stamp of 1000.2 s, wall time now 1000.5 s and
      // monotonic time 50.5 s, the shift is 950 s and the result 50.2 s. A wall clock step between
      // arrival and this point would move the result by the step.
      const int64_t shift = (int64_t(nowWall.tv_sec) - int64_t(nowMono.tv_sec)) * 1'000'000'000 +
                            (nowWall.tv_nsec - nowMono.tv_nsec);
      *hostNs = uint64_t(wallNs - shift);
    }
  }
  return std::size_t(n);
}

}  // namespace

struct NodeFeeder::Stream {
  UdpSocket socket;
  UdpAddress address;
  // Empty for a node without a long-term key, whose queries go out as plain TIMQ.
  std::optional<NetNodeSign::Key> key;
  NodeClockFit fit;
  NodeWire::HealingRing healing;
  uint64_t lastTimqUs = 0;
  // Send time (µs) of the latest query; answers are checked against this one value, so a new query
  // replaces the one before.
  uint64_t pendingT0 = 0;
  bool anyReply = false;
  int64_t nextSeq = 0;
  std::array<uint8_t, NodeWire::kMaxPacketBytes> packet{};
  mutable std::mutex lock;  // counts and playout log (the test reads them)
  Counts counts;
  // One entry per packet sent, so the index is the sequence number; 0 marks an untimed packet.
  std::vector<uint64_t> playouts;
};

NodeFeeder::NodeFeeder(Config config) : config_(std::move(config)) {}

NodeFeeder::~NodeFeeder() { stop(); }

float NodeFeeder::rampValue(int64_t frame) {
  // The phase stays below 1 for frames from 0 up: frame 24000 gives 0.5 and a value of about 0,
  // and frame 48000 is back at the low end.
  const double phase = double(frame % int64_t(kRampFrames)) / kRampFrames;
  return float(kRampLow + (kRampHigh - kRampLow) * phase);
}

double NodeFeeder::contentFrame(float value) {
  // A value of 0 gives about frame 24000. The result says nothing about which repetition of the
  // ramp it came from.
  return (double(value) - kRampLow) / (double(kRampHigh) - kRampLow) * kRampFrames;
}

bool NodeFeeder::start() {
  for (const Target& t : config_.nodes) {
    auto s = std::make_unique<Stream>();
    auto socket = UdpSocket::open();
    if (!socket) return false;
    s->socket = std::move(*socket);
    if (config_.kernelReceiveTimes) {
      int on = 1;
      ::setsockopt(s->socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    s->address = t.address;
    if (t.longTermKey) {
      auto line = queryStatus(t.address);
      if (!line) return false;
      const auto at = line->find(" nonce=");
      if (at == std::string::npos) return false;
      // Skips the 7 characters of " nonce=" and takes 16 hex digits, which make the 8 bytes asked
      // for.
      auto nonce = NetNode::parseKeyHexLoose(line->substr(at + 7, 16), 8);
      auto sig = statusValue(*line, "sig");
      if (!nonce) return false;
      s->key = NetNodeSign::signingKey(NetNodeSign::Key(*t.longTermKey), sig ? std::optional<int>(int(*sig)) : std::nullopt, nonce);
    }
    // 48,000 frames a second in packets of 60 make 800 packets, so the log holds 64 seconds before
    // it has to grow under the lock.
    s->playouts.reserve(64 * 800);
    streams_.push_back(std::move(s));
  }
  // Set before the thread exists, as run() reads it without a lock; the same goes for the list of
  // streams. The first packet falls due 5 ms from here.
  startHostNs_ = HostClock::now() + 5'000'000;
  thread_ = std::thread([this] { run(); });
  return true;
}

void NodeFeeder::stop() {
  // Never cleared again, so a feeder runs once. The joinable() test lets the destructor call this
  // after an explicit stop(), or when start() failed.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

NodeFeeder::Counts NodeFeeder::counts(int node) const {
  std::lock_guard<std::mutex> g(streams_[std::size_t(node)]->lock);
  return streams_[std::size_t(node)]->counts;
}

uint64_t NodeFeeder::playoutOf(int node, int64_t seq) const {
  const Stream& s = *streams_[std::size_t(node)];
  std::lock_guard<std::mutex> g(s.lock);
  return seq >= 0 && seq < int64_t(s.playouts.size()) ? s.playouts[std::size_t(seq)] : 0;
}

void NodeFeeder::run() {
  pthread_setname_np(pthread_self(), "test.feeder");
  // The host's senders run with real-time scheduling; so does their stand-in when allowed.
  sched_param sp{};
  sp.sched_priority = 45;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  const int lanes = config_.lanes;
  std::vector<float> frames(std::size_t(NodeWire::kFramesPerPacket) * std::size_t(lanes));
  std::array<uint8_t, 64> rbuf;
  uint64_t wake = HostClock::now();
  while (!stop_.load()) {
    // One clock reading serves the whole pass, so all streams judge what is due against the same
    // moment.
    const uint64_t nowNs = HostClock::now();
    const uint64_t nowUs = nowNs / 1000;
    for (auto& sp : streams_) {
      Stream& s = *sp;
      const NetNodeSign::Key* key = s.key ? &*s.key : nullptr;
      // Time sync.
      const uint64_t interval = s.anyReply ? 1'000'000 : 200'000;
      // lastTimqUs starts at 0, so the first pass already asks, given a host clock beyond 200 ms.
      if (nowUs - s.lastTimqUs > interval) {
        s.lastTimqUs = nowUs;
        s.pendingT0 = nowUs;
        if (key) s.socket.sendTo(s.address, NetNodeSign::tims(s.pendingT0, *key));
        else s.socket.sendTo(s.address, NodeWire::timq(s.pendingT0));
      }
      uint64_t arrivedNs = 0;
      // Answers are drained before the audio step, so the packets of this pass use the newest fit.
      while (auto n = receiveStamped(s.socket.fd(), rbuf, &arrivedNs)) {
        NodeWire::TimeReply reply;
        if (NodeWire::acceptTimeReply({rbuf.data(), *n}, s.pendingT0, key, &reply) != NodeWire::ReplyVerdict::accepted)
          continue;
        // Falls back to the present time when the kernel gave no stamp, which receiveStamped()
        // reports as 0.
        const uint64_t t3Ns = config_.kernelReceiveTimes && arrivedNs != 0 ? arrivedNs : HostClock::now();
        const double t3 = double(t3Ns / 1000);
        if (s.fit.ingest(double(s.pendingT0), t3, double(reply.recvUs), double(reply.sendUs), double(reply.playoutUs))) {
          s.anyReply = true;
          std::lock_guard<std::mutex> g(s.lock);
          ++s.counts.replies;
        }
      }
      // Audio: every packet whose Mac time has come.
      for (;;) {
        const int64_t firstFrame = s.nextSeq * NodeWire::kFramesPerPacket;
        const double macUs = double(startHostNs_) / 1000.0 + double(firstFrame) * 1e6 / NodeWire::kSampleRate;
        // Leaves once the next packet lies in the future. After a late wake the loop sends all
        // that was missed: 5 ms of delay means four packets of 1.25 ms back to back.
        if (macUs > double(nowNs) / 1000.0) break;
        for (int f = 0; f < NodeWire::kFramesPerPacket; ++f)
          for (int l = 0; l < lanes; ++l) frames[std::size_t(f * lanes + l)] = rampValue(firstFrame + f);
        NodeWire::AudioHeader h;
        h.sequence = uint32_t(s.nextSeq);
        h.lanes = lanes;
        h.restart = s.nextSeq == 0;
        const double nowMacUs = double(nowNs) / 1000.0;
        // Until the fit has 8 samples, is locked and knows a positive playout delay, packets go
        // out untimed.
        if (s.fit.samples().size() >= 8 && s.fit.locked(nowMacUs) && s.fit.playoutUs() > 0) {
          // Moves the packet's host time onto the node's clock and adds its playout delay:
          // 2,000,000 µs with an offset of -500,000 and a delay of 20,000 gives 1,520,000. A
          // result that is not positive cannot go into the unsigned field, so that packet stays
          // untimed.
          const double p = macUs + *s.fit.predictOffset(macUs) + s.fit.playoutUs();
          if (p > 0) {
            h.timed = true;
            h.playoutUs = uint64_t(p);
          }
        }
        const auto kind = config_.wide ? NodeWire::PacketKind::twk3 : NodeWire::PacketKind::twk2;
        const std::size_t len = NodeWire::writeAudioPacket(s.packet, kind, h, frames, key);
        s.socket.sendTo(s.address, {s.packet.data(), len});
        int64_t dups = 0;
        if (kind == NodeWire::PacketKind::twk3) {
          // Asked before the present packet is recorded, so a copy sent here is of an earlier
          // packet.
          auto due = s.healing.due(config_.healing);
          if (!due.empty()) {
            s.socket.sendTo(s.address, due);
            dups = 1;
          }
          s.healing.record({s.packet.data(), len}, config_.healing, key);
        }
        {
          // Taken after the sends, so a test reading the counts does not wait on the socket.
          std::lock_guard<std::mutex> g(s.lock);
          ++s.counts.packets;
          s.counts.duplicates += dups;
          if (h.timed) {
            ++s.counts.timedPackets;
            if (s.counts.firstTimedSeq < 0) s.counts.firstTimedSeq = s.nextSeq;
          }
          s.playouts.push_back(h.timed ? h.playoutUs : 0);
        }
        ++s.nextSeq;
      }
    }
    wake += 1'000'000;
    // A late pass restarts the schedule from now rather than running the missed wakes in a burst;
    // the audio loop has its own due times and loses no packet by it.
    if (wake < HostClock::now()) wake = HostClock::now();
    timespec ts{time_t(wake / 1'000'000'000), long(wake % 1'000'000'000)};
    // The result can be ignored: an interrupted sleep just brings a pass early, and the pass sends
    // nothing that is not due.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}
