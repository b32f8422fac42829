#include "platform/UdpPortSplit.hpp"

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

std::atomic<bool>& steeringFails() {
  static std::atomic<bool> fails{false};
  return fails;
}

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A socket with SO_REUSEPORT, bound to address; -1 with a sentence in error.
int boundShared(const UdpAddress& address, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = why("cannot open a UDP socket");
    return -1;
  }
  const int on = 1;
  const sockaddr_in sa = address.toSockaddr();
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    *error = why("cannot share the port");
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    *error = "cannot bind a UDP socket to " + address.toString() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The group's program: the first four bytes of the payload (the kernel hands it the datagram
// from its payload on), compared with each word; a match picks socket 1 (the second to join),
// anything else socket 0. A datagram shorter than four bytes fails the load and gets 0.
std::vector<sock_filter> program(std::span<const UdpPortSplit::Word> words) {
  std::vector<sock_filter> p;
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0));
  const auto n = words.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& w = words[i];
    const uint32_t k = uint32_t(uint8_t(w[0])) << 24 | uint32_t(uint8_t(w[1])) << 16 |
                       uint32_t(uint8_t(w[2])) << 8 | uint32_t(uint8_t(w[3]));
    // On a match, jump over the remaining comparisons and the "ret 0" to the "ret 1".
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, uint8_t(n - i), 0));
  }
  p.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  p.push_back(BPF_STMT(BPF_RET | BPF_K, 1));
  return p;
}

}  // namespace

std::optional<UdpPortSplit::Pair> UdpPortSplit::bind(const UdpAddress& address, std::span<const Word> sideWords,
                                                     std::string* error, std::string* splitError) {
  std::string splitWhy;
  // A plain bind first: it fails on a port anyone holds (shared or not), as the port's owner
  // expects, and picks the port when none was named.
  auto probe = UdpSocket::bound(address, error);
  if (!probe) return std::nullopt;
  const auto chosen = probe->localAddress();
  if (!chosen) {
    *error = why("cannot read the bound port");
    return std::nullopt;
  }
  probe->close();

  Pair pair;
  // The program's jumps reach at most 255 instructions ahead.
  const int mainFd = sideWords.size() <= kMaxWords ? boundShared(*chosen, &splitWhy) : -1;
  if (mainFd < 0) {
    // No split: the plain socket alone.
    if (splitWhy.empty()) splitWhy = "too many words to steer";
    auto plain = UdpSocket::bound(*chosen, error);
    if (!plain) return std::nullopt;
    pair.main = std::move(*plain);
    if (splitError) *splitError = splitWhy;
    return pair;
  }
  pair.main = UdpSocket::adopt(mainFd);
  const int sideFd = boundShared(*chosen, &splitWhy);
  if (sideFd >= 0) {
    UdpSocket side = UdpSocket::adopt(sideFd);
    auto code = program(sideWords);
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (steeringFails().load()) {
      splitWhy = "cannot steer the port's datagrams: refused for a test";
    } else if (::setsockopt(pair.main.fd(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0) {
      pair.side = std::move(side);
    } else {
      splitWhy = why("cannot steer the port's datagrams");
    }
  }
  if (!pair.side.isOpen()) {
    // A shared socket without its program would hand a share of the port's datagrams to any
    // socket of the same user that joins it: the port goes back to one plain socket.
    pair.main.close();
    auto plain = UdpSocket::bound(*chosen, error);
    if (!plain) return std::nullopt;
    pair.main = std::move(*plain);
    if (splitError) *splitError = splitWhy;
  }
  return pair;
}

void UdpPortSplit::failSteeringForTesting(bool fail) { steeringFails().store(fail); }
