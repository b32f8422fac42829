#pragma once
// UdpSendBatch: datagrams gathered for one socket and sent together with sendmmsg, one system
// call for up to kCapacity datagrams, each with its own destination. The datagrams leave in the
// order they were added, and each is sent or refused on its own as with one sendto per datagram.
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

 private:
  std::array<mmsghdr, kCapacity> messages_{};
  std::array<iovec, kCapacity> pieces_{};
  std::array<sockaddr_in, kCapacity> to_{};
  int count_ = 0;
};
