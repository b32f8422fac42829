#include "platform/UdpSendBatch.hpp"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "platform/HostClock.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

bool sameDestination(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The most bytes one segmented send carries (an IPv4 datagram's limit, less its headers).
constexpr std::size_t kMaxSegmentedBytes = 65'507;

// The socket's send buffer is full (or the queue behind it refused the datagram).
bool bufferFull(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

}  // namespace

bool UdpSendBatch::add(const sockaddr_in& to, std::span<const uint8_t> bytes) {
  if (count_ == kCapacity) return false;
  const std::size_t i = std::size_t(count_);
  to_[i] = to;
  pieces_[i].iov_base = const_cast<uint8_t*>(bytes.data());
  pieces_[i].iov_len = bytes.size();
  messages_[i] = mmsghdr{};
  messages_[i].msg_hdr.msg_name = &to_[i];
  messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  messages_[i].msg_hdr.msg_iov = &pieces_[i];
  messages_[i].msg_hdr.msg_iovlen = 1;
  count_ += 1;
  return true;
}

int UdpSendBatch::runEnd(int from) const {
  const std::size_t length = pieces_[std::size_t(from)].iov_len;
  std::size_t total = length;
  int end = from + 1;
  while (end < count_ && pieces_[std::size_t(end)].iov_len == length &&
         sameDestination(to_[std::size_t(end)], to_[std::size_t(from)]) && total + length <= kMaxSegmentedBytes) {
    total += length;
    ++end;
  }
  return end;
}

int UdpSendBatch::refuseRest(int at) {
  blocked_ += count_ - at;
  return count_ - at;
}

int UdpSendBatch::send(int fd) {
  int refused = 0;
  blocked_ = 0;
  calls_ = 0;
  if (!segments_ && count_ > 1 && (clock_ ? clock_() : HostClock::now()) >= segmentRetryAt_) segments_ = true;
  int at = 0;
  while (at < count_) {
    int end = runEnd(at);
    if (end - at >= 2) {
      if (segments_ && fd >= 0 && pieces_[std::size_t(at)].iov_len > 0) {
        const Segmented sent = sendSegmented(fd, at, end);
        if (sent == Segmented::sent) {
          at = end;
          continue;
        }
        if (sent == Segmented::refused) {
          refused += refuseRest(at);
          break;
        }
      }
    } else {
      // Lone datagrams up to the next run go together, one by one.
      while (end < count_ && runEnd(end) - end < 2) end += 1;
    }
    refused += sendEach(fd, at, end);
    if (blocked_ > 0) break;
    at = end;
  }
  count_ = 0;
  return refused;
}

int UdpSendBatch::sendEach(int fd, int from, int to) {
  int refused = 0;
  int at = from;
  while (at < to) {
    if (fd < 0) {
      refused += to - at;
      break;
    }
    calls_ += 1;
    const int n = ::sendmmsg(fd, messages_.data() + at, unsigned(to - at), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && bufferFull(errno)) return refused + refuseRest(at);
      // The datagram at `at` was refused; the ones after it get their own chance.
      refused += 1;
      at += 1;
      continue;
    }
    for (int i = at; i < at + n; ++i) {
      if (messages_[std::size_t(i)].msg_len != pieces_[std::size_t(i)].iov_len) refused += 1;
    }
    at += n;
  }
  return refused;
}

UdpSendBatch::Segmented UdpSendBatch::sendSegmented(int fd, int from, int to) {
  const std::size_t length = pieces_[std::size_t(from)].iov_len;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &to_[std::size_t(from)];
  msg.msg_namelen = sizeof(sockaddr_in);
  msg.msg_iov = &pieces_[std::size_t(from)];
  msg.msg_iovlen = std::size_t(to - from);
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = uint16_t(length);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  while (true) {
    calls_ += 1;
    const ssize_t n = ::sendmsg(fd, &msg, kSendFlags);
    if (n >= 0) return Segmented::sent;  // a datagram send is whole or refused
    if (errno == EINTR) continue;
    // A full send buffer refuses the datagrams one by one as well: no second call.
    if (bufferFull(errno)) return Segmented::refused;
    // A kernel, socket or path that cannot segment (no support, checksums turned off, a route
    // whose MTU is below the datagram): runs go one by one until the retry is due. Other
    // refusals (an unreachable host) are the datagrams' own, counted one by one.
    if (errno == EINVAL || errno == EIO || errno == EMSGSIZE || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      segments_ = false;
      segmentRetryAt_ = (clock_ ? clock_() : HostClock::now()) + kSegmentRetryNs;
    }
    return Segmented::cannot;
  }
}
