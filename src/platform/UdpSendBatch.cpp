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

// The destination's network is unreachable or down (its link went away): every datagram to it
// is refused alike until it returns.
bool unreachable(int err) {
  return err == ENETUNREACH || err == ENETDOWN || err == EHOSTUNREACH || err == EHOSTDOWN;
}

// The kernel, socket or path cannot segment this run.
bool cannotSegment(int err) {
  return err == EINVAL || err == EIO || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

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
  int n = 0;
  for (int i = at; i < count_; ++i) {
    if (skipped_[std::size_t(i)]) continue;
    skipped_[std::size_t(i)] = true;
    n += 1;
  }
  blocked_ += n;
  return n;
}

int UdpSendBatch::refuseUnreachable(int at, int to) {
  const sockaddr_in dest = to_[std::size_t(at)];
  int n = 0;
  for (int i = at; i < to; ++i) {
    if (skipped_[std::size_t(i)] || !sameDestination(to_[std::size_t(i)], dest)) continue;
    skipped_[std::size_t(i)] = true;
    n += 1;
  }
  unreachable_ += n;
  return n;
}

void UdpSendBatch::maybeRetrySegmenting() {
  if (!segments_ && count_ > 1 && (clock_ ? clock_() : HostClock::now()) >= segmentRetryAt_) segments_ = true;
}

void UdpSendBatch::stopSegmenting() {
  segments_ = false;
  segmentRetryAt_ = (clock_ ? clock_() : HostClock::now()) + kSegmentRetryNs;
}

bool UdpSendBatch::segmentable(int at, int end) const {
  return end - at >= 2 && segments_ && pieces_[std::size_t(at)].iov_len > 0;
}

int UdpSendBatch::send(int fd) {
  blocked_ = 0;
  calls_ = 0;
  unreachable_ = 0;
  skipped_.fill(false);
  maybeRetrySegmenting();
  const int refused = sendFrom(fd, 0);
  count_ = 0;
  return refused;
}

int UdpSendBatch::sendFrom(int fd, int at) {
  int refused = 0;
  while (at < count_) {
    if (skipped_[std::size_t(at)]) {
      at += 1;
      continue;
    }
    if (!segments_) {
      // Nothing is segmented now: everything left goes one by one in as few calls as can be.
      refused += sendEach(fd, at, count_);
      break;
    }
    int end = runEnd(at);
    if (end - at >= 2) {
      if (fd >= 0 && segmentable(at, end)) {
        const Segmented sent = sendSegmented(fd, at, end);
        if (sent == Segmented::sent) {
          at = end;
          continue;
        }
        if (sent == Segmented::refused) {
          refused += refuseRest(at);
          break;
        }
        if (sent == Segmented::unreachable) {
          refused += refuseUnreachable(at, count_);
          at = end;
          continue;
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
  return refused;
}

int UdpSendBatch::sendEach(int fd, int from, int to) {
  int refused = 0;
  int at = from;
  while (at < to) {
    if (skipped_[std::size_t(at)]) {
      at += 1;
      continue;
    }
    if (fd < 0) {
      refused += 1;
      at += 1;
      continue;
    }
    // One call for the datagrams up to the next one already refused.
    int stop = at;
    while (stop < to && !skipped_[std::size_t(stop)]) stop += 1;
    calls_ += 1;
    const int n = ::sendmmsg(fd, messages_.data() + at, unsigned(stop - at), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && bufferFull(errno)) return refused + refuseRest(at);
      if (n < 0 && unreachable(errno)) {
        refused += refuseUnreachable(at, count_);
        continue;
      }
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

void UdpSendBatch::segmentedMessage(int from, int to, msghdr& msg, char* control, std::size_t controlSize) {
  msg = msghdr{};
  msg.msg_name = &to_[std::size_t(from)];
  msg.msg_namelen = sizeof(sockaddr_in);
  msg.msg_iov = &pieces_[std::size_t(from)];
  msg.msg_iovlen = std::size_t(to - from);
  std::memset(control, 0, controlSize);
  msg.msg_control = control;
  msg.msg_controllen = controlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = uint16_t(pieces_[std::size_t(from)].iov_len);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

UdpSendBatch::Segmented UdpSendBatch::sendSegmented(int fd, int from, int to) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  msghdr msg;
  segmentedMessage(from, to, msg, control, sizeof control);
  while (true) {
    calls_ += 1;
    const ssize_t n = ::sendmsg(fd, &msg, kSendFlags);
    if (n >= 0) return Segmented::sent;  // a datagram send is whole or refused
    if (errno == EINTR) continue;
    // A full send buffer refuses the datagrams one by one as well: no second call.
    if (bufferFull(errno)) return Segmented::refused;
    // An unreachable destination refuses each of them alike: no second call either.
    if (unreachable(errno)) return Segmented::unreachable;
    // A kernel, socket or path that cannot segment (no support, checksums turned off, a route
    // whose MTU is below the datagram): runs go one by one until the retry is due. Other
    // refusals are the datagrams' own, counted one by one.
    if (cannotSegment(errno)) stopSegmenting();
    return Segmented::cannot;
  }
}

int UdpSendBatch::prepare() {
  blocked_ = 0;
  calls_ = 0;
  unreachable_ = 0;
  skipped_.fill(false);
  sendCount_ = 0;
  maybeRetrySegmenting();
  int at = 0;
  while (at < count_) {
    Send& send = sends_[std::size_t(sendCount_)];
    sendCount_ += 1;
    send.from = at;
    send.result = -ECANCELED;  // until the ring settles it
    const int end = runEnd(at);
    if (segmentable(at, end)) {
      send.to = end;
      segmentedMessage(at, end, send.msg, send.control, sizeof send.control);
    } else {
      send.to = at + 1;
      send.msg = messages_[std::size_t(at)].msg_hdr;
    }
    at = send.to;
  }
  return sendCount_;
}

int UdpSendBatch::finish(int fd) {
  // The ring issues a batch's sends as one chain: the first that fails cancels the ones after
  // it, which then go here in order, as send() would have sent them.
  int refused = 0;
  for (int i = 0; i < sendCount_; ++i) {
    const Send& send = sends_[std::size_t(i)];
    const int n = send.to - send.from;
    if (send.result >= 0) {
      if (n == 1 && std::size_t(send.result) != pieces_[std::size_t(send.from)].iov_len) refused += 1;
      continue;
    }
    const int err = int(-send.result);
    if (bufferFull(err)) {
      refused += refuseRest(send.from);
    } else if (unreachable(err)) {
      refused += refuseUnreachable(send.from, count_);
      refused += sendFrom(fd, send.to);
    } else if (n >= 2 && cannotSegment(err)) {
      stopSegmenting();
      refused += sendFrom(fd, send.from);
    } else if (err == ECANCELED) {
      // The ring never issued it (it refused the submission): the rest goes directly.
      refused += sendFrom(fd, send.from);
    } else {
      // The send's own refusal (a datagram too large, a closed socket); the rest still goes.
      refused += n;
      refused += sendFrom(fd, send.to);
    }
    break;
  }
  sendCount_ = 0;
  count_ = 0;
  return refused;
}
