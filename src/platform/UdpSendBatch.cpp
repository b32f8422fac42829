#include "platform/UdpSendBatch.hpp"

#include <cerrno>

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

int UdpSendBatch::send(int fd) {
  int refused = 0;
  int at = 0;
  while (at < count_) {
    if (fd < 0) {
      refused += count_ - at;
      break;
    }
    const int n = ::sendmmsg(fd, messages_.data() + at, unsigned(count_ - at), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
  count_ = 0;
  return refused;
}
