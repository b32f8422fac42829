#pragma once
// DatagramBatch: the datagrams waiting on a socket, taken in one system call (recvmmsg) rather
// than one call each. Every datagram keeps what UdpPacketInfo::receiveNow reports for it: its
// length (cut to the slot's size), its source, the local address it reached and, on a socket
// stamping arrivals, the time it arrived (host clock), read from that datagram's own control
// data. The wall-to-host clock shift is read once per batch, not once per datagram, by the
// platform's rule (UdpPacketInfo::WallLeadKeeper).
// The storage is made once, in the constructor; receive() allocates nothing.
// One thread uses a batch at a time.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/UdpPacketInfo.hpp"

class DatagramBatch {
 public:
  // Room for `capacity` datagrams of up to slotBytes each.
  DatagramBatch(int capacity, std::size_t slotBytes);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Takes what is waiting on fd, without blocking, up to the capacity; the number taken (0 when
  // nothing waits or the socket failed).
  int receive(int fd);

  int capacity() const { return int(headers_.size()); }
  // Datagram i of the last receive (i below what it returned).
  const UdpPacketInfo::Received& info(int i) const { return infos_[std::size_t(i)]; }
  std::span<const uint8_t> bytes(int i) const {
    return {storage_.data() + std::size_t(i) * slotBytes_, infos_[std::size_t(i)].length};
  }
  // The same bytes, to be opened in place (a sealed record).
  std::span<uint8_t> mutableBytes(int i) {
    return {storage_.data() + std::size_t(i) * slotBytes_, infos_[std::size_t(i)].length};
  }

 private:
  static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));
  struct alignas(cmsghdr) Control {
    unsigned char bytes[kControlBytes];
  };

  std::size_t slotBytes_;
  UdpPacketInfo::WallLeadKeeper lead_;
  std::vector<uint8_t> storage_;
  std::vector<Control> controls_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::vector<UdpPacketInfo::Received> infos_;
};
