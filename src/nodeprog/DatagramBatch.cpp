#include "nodeprog/DatagramBatch.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

int64_t toNs(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec); }

// The wall clock's lead over the host (monotonic) clock: the wall clock read between two
// monotonic reads, the narrowest of a few tries, so that a thread preempted between two reads
// does not shift every stamp of the batch by the time it lost.
int64_t wallMinusHostNs() {
  int64_t best = 0;
  int64_t bestWidth = INT64_MAX;
  for (int attempt = 0; attempt < 4; ++attempt) {
    timespec before, wall, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t width = toNs(after) - toNs(before);
    if (width < bestWidth) {
      bestWidth = width;
      best = toNs(wall) - (toNs(before) + width / 2);
    }
    if (bestWidth < 2'000) break;
  }
  return best;
}

}  // namespace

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
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        r.localAddress = info.ipi_addr;
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        // The stamp is on the wall clock: moved to the host clock by the clocks' present
        // difference (read once for the batch; it changes only when the wall clock is set).
        if (!shiftRead) {
          shift = wallMinusHostNs();
          shiftRead = true;
        }
        timespec arrived;
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        const int64_t ns = toNs(arrived) - shift;
        if (ns > 0) r.arrivalHostNs = uint64_t(ns);
      }
    }
  }
  return got;
}
