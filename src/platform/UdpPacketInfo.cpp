#include "platform/UdpPacketInfo.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace UdpPacketInfo {

bool enable(int fd, bool arrivalTimes) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return false;
  return !arrivalTimes || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

namespace {

int64_t toNs(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec); }

// The wall clock's lead over the monotonic clock, read as tightly as the scheduler allows: the
// wall clock between two monotonic reads, the narrowest of a few tries. A thread preempted
// between two plain reads would otherwise shift every stamp by the time it lost.
int64_t wallMinusMonotonicNs() {
  WallLead best{0, INT64_MAX};
  for (int attempt = 0; attempt < 4; ++attempt) {
    const WallLead b = wallLead();
    if (b.widthNs < best.widthNs) best = b;
    if (best.widthNs < 20'000) break;
  }
  return best.leadNs;
}

}  // namespace

int64_t takeControl(msghdr& message, Received& r) {
  int64_t wallNs = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.localAddress = info.ipi_addr;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec arrived;
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      wallNs = toNs(arrived);
    }
  }
  return wallNs;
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
  if (fd < 0) return std::nullopt;
  Received r;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  r.length = std::size_t(n);
  // The stamp is on the wall clock: move it to the monotonic host clock by the two clocks'
  // present difference.
  if (const int64_t wallNs = takeControl(msg, r)) {
    const int64_t ns = wallNs - wallMinusMonotonicNs();
    if (ns > 0) r.arrivalHostNs = uint64_t(ns);
  }
  return r;
}

bool sendFrom(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes) {
  if (fd < 0) return false;
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  if (localAddress.s_addr != 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = localAddress;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(bytes.size());
}

}  // namespace UdpPacketInfo
