#include "platform/UdpSocket.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<UdpAddress> UdpAddress::parse(const std::string& dotted, uint16_t port) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return std::nullopt;
  return UdpAddress{ntohl(a.s_addr), port};
}

sockaddr_in UdpAddress::toSockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ipv4);
  sa.sin_port = htons(port);
  return sa;
}

UdpAddress UdpAddress::fromSockaddr(const sockaddr_in& sa) {
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

std::string UdpAddress::toString() const {
  return std::to_string((ipv4 >> 24) & 0xff) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
         std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff) + ":" +
         std::to_string(port);
}

std::string UdpAddress::dotted() const {
  return std::to_string((ipv4 >> 24) & 0xff) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
         std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff);
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<UdpSocket> UdpSocket::open(std::string* error) { return openWith(0, error); }

std::optional<UdpSocket> UdpSocket::openNonBlocking(std::string* error) { return openWith(SOCK_NONBLOCK, error); }

std::optional<UdpSocket> UdpSocket::openWith(int flags, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) {
    if (error) *error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  return UdpSocket(fd);
}

std::optional<UdpSocket> UdpSocket::bound(const UdpAddress& address, std::string* error) {
  auto s = open(error);
  if (!s) return std::nullopt;
  sockaddr_in sa = address.toSockaddr();
  if (::bind(s->fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (error) *error = "cannot bind a UDP socket to " + address.toString() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return s;
}

std::optional<UdpAddress> UdpSocket::localAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return UdpAddress::fromSockaddr(sa);
}

bool UdpSocket::connect(const UdpAddress& peer) const {
  if (fd_ < 0) return false;
  sockaddr_in sa = peer.toSockaddr();
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool UdpSocket::send(std::span<const uint8_t> bytes) const {
  if (fd_ < 0) return false;
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n == ssize_t(bytes.size());
}

bool UdpSocket::sendTo(const UdpAddress& to, std::span<const uint8_t> bytes) const {
  return UdpFd::sendTo(fd_, to.toSockaddr(), bytes);
}

std::optional<std::size_t> UdpSocket::receiveNow(std::span<uint8_t> buffer, UdpAddress* from) const {
  sockaddr_in sa{};
  auto n = UdpFd::receiveNow(fd_, buffer, &sa);
  if (n && from) *from = UdpAddress::fromSockaddr(sa);
  return n;
}

std::optional<std::size_t> UdpSocket::receive(std::span<uint8_t> buffer, UdpAddress* from) const {
  sockaddr_in sa{};
  auto n = UdpFd::receive(fd_, buffer, &sa);
  if (n && from) *from = UdpAddress::fromSockaddr(sa);
  return n;
}

bool UdpSocket::setReceiveTimeout(int64_t micros) const { return UdpFd::setReceiveTimeout(fd_, micros); }

namespace UdpFd {

bool sendTo(int fd, const sockaddr_in& to, std::span<const uint8_t> bytes) {
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == ssize_t(bytes.size());
}

bool canSend(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLOUT);
}

static std::optional<std::size_t> receiveWith(int fd, std::span<uint8_t> buffer, sockaddr_in* from,
                                              int flags) {
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  for (;;) {
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (from) *from = sa;
    return std::size_t(n);
  }
}

std::optional<std::size_t> receiveNow(int fd, std::span<uint8_t> buffer, sockaddr_in* from) {
  return receiveWith(fd, buffer, from, MSG_DONTWAIT);
}

std::optional<std::size_t> receive(int fd, std::span<uint8_t> buffer, sockaddr_in* from) {
  return receiveWith(fd, buffer, from, 0);
}

bool setReceiveTimeout(int fd, int64_t micros) {
  if (fd < 0 || micros < 0) return false;
  timeval tv{};
  tv.tv_sec = time_t(micros / 1'000'000);
  tv.tv_usec = suseconds_t(micros % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace UdpFd
