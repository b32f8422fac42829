#include "platform/UdpPacketInfo.hpp"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace UdpPacketInfo {

bool enable(int fd, bool arrivalTimes) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return false;
  return !arrivalTimes || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

bool enableTos(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0;
}

namespace {

int64_t toNs(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec); }

// Control room enough for what a receive on a socket of ours carries (the local address, the
// arrival stamp in both forms, the type-of-service byte), and for one error-queue message of
// send times.
constexpr std::size_t kReceiveControlRoom = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec)) +
                                            CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(int));
constexpr std::size_t kSendTimeControlRoom = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping)) +
                                             CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) + 64;

// Sends one datagram to `to`, with up to two control messages: the local address to leave from
// (none when localAddress is null or 0) and a request for the kernel's send stamp. True when
// every byte went.
bool sendWithControl(int fd, const sockaddr_in& to, std::span<const uint8_t> bytes, const in_addr* localAddress,
                     bool stamped) {
  if (fd < 0) return false;
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t))] = {};
  const bool fromAddress = localAddress && localAddress->s_addr != 0;
  if (fromAddress || stamped) {
    msg.msg_control = control;
    msg.msg_controllen = (fromAddress ? CMSG_SPACE(sizeof(in_pktinfo)) : 0) + (stamped ? CMSG_SPACE(sizeof(uint32_t)) : 0);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (fromAddress) {
      in_pktinfo info{};
      info.ipi_spec_dst = *localAddress;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      c = CMSG_NXTHDR(&msg, c);
    }
    if (stamped) {
      const uint32_t want = SOF_TIMESTAMPING_TX_SOFTWARE;
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SO_TIMESTAMPING;
      c->cmsg_len = CMSG_LEN(sizeof want);
      std::memcpy(CMSG_DATA(c), &want, sizeof want);
    }
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(bytes.size());
}

}  // namespace

int64_t takeControl(msghdr& message, Received& r) {
  int64_t wallNs = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.localAddress = info.ipi_addr;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
      r.tos = *CMSG_DATA(c);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec arrived;
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      wallNs = toNs(arrived);
    }
  }
  return wallNs;
}

int64_t WallLeadKeeper::refresh() {
  const int attempts = have_ && widthNs_ <= kNarrowNs ? 1 : 4;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const WallLead b = wallLead();
    if (!have_ || b.widthNs <= kNarrowNs || b.widthNs < widthNs_) {
      leadNs_ = b.leadNs;
      widthNs_ = b.widthNs;
      have_ = true;
    }
    if (b.widthNs <= kNarrowNs) break;
  }
  return leadNs_;
}

WallLead wallLead() {
  timespec before, wall, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &after);
  const int64_t width = toNs(after) - toNs(before);
  return {toNs(wall) - (toNs(before) + width / 2), width};
}

std::optional<Received> receiveNow(int fd, std::span<uint8_t> buffer) {
  WallLeadKeeper lead;
  return receiveNow(fd, buffer, lead);
}

std::optional<Received> receiveNow(int fd, std::span<uint8_t> buffer, WallLeadKeeper& lead) {
  if (fd < 0) return std::nullopt;
  sockaddr_in from{};
  alignas(cmsghdr) unsigned char control[kReceiveControlRoom];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return received(msg, std::size_t(n), lead);
}

Received received(msghdr& message, std::size_t length, WallLeadKeeper& lead) {
  Received r;
  r.length = length;
  if (message.msg_name && message.msg_namelen >= sizeof r.from) std::memcpy(&r.from, message.msg_name, sizeof r.from);
  // The stamp is on the wall clock: move it to the monotonic host clock by the two clocks'
  // present difference.
  if (const int64_t wallNs = takeControl(message, r)) {
    const int64_t ns = wallNs - lead.refresh();
    if (ns > 0) r.arrivalHostNs = uint64_t(ns);
  }
  return r;
}

bool sendFrom(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes) {
  return sendWithControl(fd, to, bytes, &localAddress, false);
}

bool sendFromStamped(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes) {
  return sendWithControl(fd, to, bytes, &localAddress, true);
}

bool enableSendTimes(int fd) {
  // Reporting only: each datagram that wants a stamp asks for one as it is sent, so the audio
  // packets sent on the same socket queue none. The stamp comes back without the datagram.
  const unsigned flags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

bool sendStamped(int fd, const sockaddr_in& to, std::span<const uint8_t> bytes) {
  return sendWithControl(fd, to, bytes, nullptr, true);
}

namespace {

// The send stamp an error-queue message carries, on the wall clock; 0 when it carries none.
int64_t sendStampWallNs(msghdr& msg) {
  int64_t wallNs = 0;
  bool sendStamp = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING) {
      scm_timestamping stamps;
      std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
      wallNs = toNs(stamps.ts[0]);  // the software stamp
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && wallNs == 0) {
      // A socket that reports only arrival stamps gets the send stamp in their form.
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      wallNs = toNs(stamp);
    } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
               (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      sendStamp = err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_errno == ENOMSG && err.ee_info == SCM_TSTAMP_SND;
    }
  }
  return sendStamp ? wallNs : 0;
}

std::optional<uint64_t> toHost(int64_t wallNs, WallLeadKeeper& lead) {
  if (wallNs == 0) return std::nullopt;
  const int64_t ns = wallNs - lead.refresh();
  if (ns <= 0) return std::nullopt;
  return uint64_t(ns);
}

}  // namespace

std::optional<uint64_t> sendTimeOf(msghdr& message, WallLeadKeeper& lead) {
  return toHost(sendStampWallNs(message), lead);
}

std::optional<uint64_t> takeSendTime(int fd, WallLeadKeeper& lead) {
  if (fd < 0) return std::nullopt;
  // Every waiting stamp in one call: recvmmsg reads the error queue until it is empty (or these
  // slots are full), where a recvmsg per stamp would take a call for each and one more to find
  // the queue empty.
  constexpr int kSlots = 16;
  constexpr std::size_t kControl = kSendTimeControlRoom;
  alignas(cmsghdr) unsigned char control[kSlots][kControl];
  unsigned char data[kSlots][64];
  iovec iov[kSlots];
  mmsghdr msgs[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    iov[i] = iovec{data[i], sizeof data[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = kControl;
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs, kSlots, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  int64_t newestWallNs = 0;
  for (int i = 0; i < n; ++i) newestWallNs = std::max(newestWallNs, sendStampWallNs(msgs[i].msg_hdr));
  return toHost(newestWallNs, lead);
}

}  // namespace UdpPacketInfo
