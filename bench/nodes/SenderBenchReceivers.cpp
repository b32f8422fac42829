/*
 * Plays the receiving nodes on real UDP sockets, with one thread polling up to 16 of them. Each
 * ready socket is drained, and each datagram is tried in turn as a plain time request, a sealed
 * one, then an audio packet, opened first if sealed. Per-node results are plain vectors indexed by
 * socket, written by the one thread that owns that index; the totals and the stop flag are shared
 * by the threads and therefore atomic. Destruction sets the flag and joins the threads.
 */
#include "SenderBenchReceivers.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "OffCoreLink.hpp"
#include "SenderBenchTime.hpp"
#include "nodes/trust/Wire.hpp"

namespace sender_bench {

namespace {

// The kernel's receive time stamps are wall-clock times; this is wall minus host time (µs).
double wallMinusHostUs() {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  return double(wall.tv_sec) * 1e6 + double(wall.tv_nsec) / 1e3 - hostUs();
}

// Receives one datagram without waiting; arrivalUs is the kernel's receive time (host µs).
std::optional<std::size_t> receiveStamped(int fd, std::span<uint8_t> buf, sockaddr_in& from, double wallToHost,
                                          double& arrivalUs) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  // An empty socket ends up here too, which is what stops the caller's drain loop. A zero-length
  // datagram still returns a value, so it does not end the loop.
  if (n < 0) return std::nullopt;
  // Stands in when the kernel attached no time stamp; it then includes the time spent queued in
  // the socket.
  arrivalUs = hostUs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      // Copied out because CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      arrivalUs = double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3 - wallToHost;
    }
  }
  return std::size_t(n);
}

}  // namespace

NodeSession::Keys benchSession(const NetNodeSign::Key& key) {
  NodeSession::Id id;
  id.fill(1);
  return NodeSession::keysFrom(key.bytes(), key.bytes(), id);
}

Receivers::Receivers(int count, const NetNodeSign::Key& key, UdpAddress at, int cpu)
    : key_(key), session_(benchSession(key)), recordKey_(session_.sealToNode) {
  for (int i = 0; i < count; ++i) {
    sockets_.push_back(std::move(*UdpSocket::bound(at)));
    int on = 1;
    ::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // 4 MiB. The FORCE form may exceed the system's limit but needs privilege; the plain form
    // below is capped by that limit.
    int bytes = 4 << 20;
    if (::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(sockets_.back().fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // -1 makes sequence 0 count as new.
    maxSeq_.push_back(-1);
    notNew_.push_back(0);
    notNewFirst_.push_back(0);
    seen_.emplace_back(kSeenRing, 0);
  }
  arrivals_.resize(std::size_t(count));
  // Room for 12,000 entries (10 s × 1000 + 2000), so recording arrivals does not reallocate up to
  // that point.
  for (auto& a : arrivals_) a.reserve(std::size_t(kSeconds * 1000) + 2000);
  // Threads start last, once every per-node vector has its final size. 40 sockets give the ranges
  // 0-15, 16-31 and 32-39.
  for (int first = 0; first < count; first += 16)
    threads_.emplace_back([this, first, count, cpu] {
      if (cpu >= 0) OffCoreLink::pin(0, cpu);
      run(std::size_t(first), std::size_t(std::min(count, first + 16)));
    });
}

Receivers::~Receivers() {
  // An idle thread sees the flag within its 20 ms poll timeout.
  stop_ = true;
  for (auto& t : threads_) t.join();
}

void Receivers::run(std::size_t first, std::size_t last) {
  std::vector<pollfd> fds;
  for (std::size_t i = first; i < last; ++i) fds.push_back({sockets_[i].fd(), POLLIN, 0});
  std::array<uint8_t, 2048> buf{};
  NodeRecord::Cipher cipher;
  // Taken once per thread, so a step of the wall clock during a run would shift the later arrival
  // times.
  const double wallToHost = wallMinusHostUs();
  while (!stop_) {
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (std::size_t i = first; i < last; ++i) {
      if (!(fds[i - first].revents & POLLIN)) continue;
      sockaddr_in fromSa{};
      double now = 0;
      while (auto n = receiveStamped(sockets_[i].fd(), buf, fromSa, wallToHost, now)) {
        const UdpAddress from = UdpAddress::fromSockaddr(fromSa);
        const std::span<const uint8_t> bytes(buf.data(), *n);
        if (auto req = NodeWire::parseTimeRequest(bytes, nullptr)) {
          // Arrival and reply times are separate, so the wait in the socket lies between them.
          NodeWire::TimeReply r{req->t0Us, uint64_t(now + 5e6), uint64_t(hostUs() + 5e6), 40'000};
          std::array<uint8_t, NodeSession::kTimrBytes> out{};
          const std::size_t len = NodeWire::writeTimr(out, r, nullptr);
          sockets_[i].sendTo(from, std::span<const uint8_t>(out.data(), len));
          continue;
        }
        // A keyed stream's time request is the session's sealed "TIMS": answered sealed.
        if (const auto sealed = NodeSession::openRequest("TIMS", bytes, session_)) {
          std::array<uint8_t, NodeSession::kTimrBytes> out{};
          const std::size_t len = NodeSession::writeTimr(out, sealed->t0, uint64_t(now + 5e6), uint64_t(hostUs() + 5e6),
                                                         40'000, sealed->count, session_, cipher);
          sockets_[i].sendTo(from, std::span<const uint8_t>(out.data(), len));
          continue;
        }
        // A keyed stream's packet is a sealed record: opened in place, it is the plain packet.
        std::span<const uint8_t> packet = bytes;
        if (!NodeWire::parseAudioPacket(bytes)) {
          // Decrypts inside buf, which bytes also views, so the prefix taken below is already
          // plain.
          if (const auto plain = cipher.open(std::span<uint8_t>(buf.data(), *n), recordKey_))
            packet = bytes.first(*plain);
        }
        if (auto view = NodeWire::parseAudioPacket(packet)) {
          datagrams_.fetch_add(1, std::memory_order_relaxed);
          bytes_.fetch_add(int64_t(*n), std::memory_order_relaxed);
          const uint64_t key = uint64_t(view->sequence) * 2 + uint64_t(view->part);
          // The ring covers 4096 sequences of two halves. Sequence 5000, half 1 has key 10001,
          // goes to place 1809 and is stored as 10002; the added one keeps 0 free to mean empty.
          uint64_t& seen = seen_[i][key % kSeenRing];
          const bool newPacket = int64_t(view->sequence) > maxSeq_[i];
          if (newPacket) {
            maxSeq_[i] = view->sequence;
            arrivals_[i].push_back({view->sequence, now});
          }
          // An older sequence is judged by the ring only while its place cannot have been reused:
          // 5000 is within reach up to a highest sequence of 9095, and from 9096 on it counts as
          // not new. A second half arriving after its first is within reach and unseen, so it is
          // not counted as a repeat.
          if (newPacket || (seen != key + 1 && int64_t(view->sequence) + int64_t(kSeenRing / 2) > maxSeq_[i])) {
            seen = key + 1;
          } else {
            notNew_[i] += 1;
            if (view->part == 0) notNewFirst_[i] += 1;
          }
        }
      }
    }
  }
}

}  // namespace sender_bench
