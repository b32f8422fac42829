#include "nodeprog/DatagramBatch.hpp"

#include <algorithm>
#include <cerrno>

DatagramBatch::DatagramBatch(int capacity, std::size_t slotBytes)
    : slotBytes_(slotBytes),
      storage_(std::size_t(capacity) * slotBytes),
      controls_(std::size_t(capacity)),
      iovecs_(std::size_t(capacity)),
      headers_(std::size_t(capacity)),
      infos_(std::size_t(capacity)) {}

int DatagramBatch::receive(int fd) {
  if (fd < 0) return 0;
  const std::size_t n = headers_.size();
  // The kernel writes the lengths of each header's address and control data back into it: every
  // call sets them afresh.
  for (std::size_t i = 0; i < n; ++i) {
    infos_[i] = UdpPacketInfo::Received{};
    iovecs_[i] = iovec{storage_.data() + i * slotBytes_, slotBytes_};
    msghdr& m = headers_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &infos_[i].from;
    m.msg_namelen = sizeof infos_[i].from;
    m.msg_iov = &iovecs_[i];
    m.msg_iovlen = 1;
    m.msg_control = controls_[i].bytes;
    m.msg_controllen = sizeof controls_[i].bytes;
    headers_[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(fd, headers_.data(), unsigned(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;

  bool shiftRead = false;
  int64_t shift = 0;
  for (int i = 0; i < got; ++i) {
    UdpPacketInfo::Received& r = infos_[std::size_t(i)];
    msghdr& m = headers_[std::size_t(i)].msg_hdr;
    r.length = std::min<std::size_t>(headers_[std::size_t(i)].msg_len, slotBytes_);
    const int64_t wallNs = UdpPacketInfo::takeControl(m, r);
    if (wallNs == 0) continue;
    // The stamp is on the wall clock: moved to the host clock by the clocks' difference, read
    // once per batch.
    if (!shiftRead) {
      shiftRead = true;
      shift = lead_.refresh();
    }
    const int64_t ns = wallNs - shift;
    if (ns > 0) r.arrivalHostNs = uint64_t(ns);
  }
  return got;
}
