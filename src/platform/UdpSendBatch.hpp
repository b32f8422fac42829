#pragma once
// UdpSendBatch: datagrams gathered for one socket and sent together, each with its own
// destination. A run of datagrams of one length to one destination (a stream's packets and
// their copies) goes out in one segmented send (UDP_SEGMENT: the kernel builds and routes the
// run once and cuts it into the same datagrams, which then travel as if sent one by one); the
// rest with sendmmsg, one system call for up to kCapacity datagrams. The datagrams leave in the
// order they were added, and each is sent or refused on its own as with one sendto per datagram:
// a segmented send that the system refuses (it takes or refuses a run whole) is sent again
// datagram by datagram, and a kernel or path that cannot segment is not asked again.
// A fixed-size value (no heap): adding and sending allocate nothing, so a real-time thread may
// use it. The bytes added must stay valid until the next send(). One thread uses a batch.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class UdpSendBatch {
 public:
  static constexpr int kCapacity = 32;

  UdpSendBatch() = default;
  // The messages point into the batch's own arrays: a copy would point into the original's.
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // Queues one datagram to `to`; false (nothing queued) when the batch is full.
  bool add(const sockaddr_in& to, std::span<const uint8_t> bytes);
  int size() const { return count_; }
  bool full() const { return count_ == kCapacity; }
  // Sends every queued datagram on fd and empties the batch. Answers how many the system
  // refused (a refused datagram is skipped and the ones after it are still sent).
  int send(int fd);
  // Whether runs are still sent segmented (false once the system could not segment one).
  bool segments() const { return segments_; }

 private:
  // The end of the run from `from`: the datagrams of its length to its destination after it.
  int runEnd(int from) const;
  // Sends datagrams [from, to) one by one (sendmmsg); answers how many were refused.
  int sendEach(int fd, int from, int to);
  // Sends the run [from, to) of equal datagrams to one destination as one segmented send;
  // false when nothing of it was sent.
  bool sendSegmented(int fd, int from, int to);

  std::array<mmsghdr, kCapacity> messages_{};
  std::array<iovec, kCapacity> pieces_{};
  std::array<sockaddr_in, kCapacity> to_{};
  int count_ = 0;
  bool segments_ = true;
};
