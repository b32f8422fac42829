/*
 * Opens a listening TCP socket, takes connections from it one at a time, and sorts accept errors
 * into passing and lasting ones. open() checks the address text before any descriptor exists, then
 * settles the socket family, fills in the matching sockaddr and hands both to bindAndListen().
 * From that point the fd is either closed on failure or owned by the returned object, whose
 * destructor closes it. acceptOne() reports an errno that isTransient() can then judge.
 */
#include "platform/net/TcpListener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kBacklog = 128;

std::string describe(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Binds fd to address and listens; 0, or the errno of the failed step.
int bindAndListen(int fd, const sockaddr* address, socklen_t length, const char** step) {
  // The option is consulted by bind, so it has to be set first. It lets a restarted listener take
  // the port while old connections still sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address, length) != 0) {
    *step = "bind";
    // errno is returned by value because the caller closes the fd before it builds the message,
    // and close() may overwrite errno.
    return errno;
  }
  if (::listen(fd, kBacklog) != 0) {
    *step = "listen";
    return errno;
  }
  return 0;
}

}  // namespace

std::unique_ptr<TcpListener> TcpListener::open(const std::string& bindAddress, uint16_t port, std::string* error) {
  std::optional<Endpoint> host;
  if (!bindAddress.empty()) {
    host = Endpoint::numeric(bindAddress, port);
    if (!host) {
      if (error) *error = "not a numeric address: " + bindAddress;
      return nullptr;
    }
  }
  const bool wantsIPv4Only = host && host->kind == Endpoint::Kind::ipv4;

  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int family = AF_INET6;
  if (fd < 0) {
    // An IPv6 address cannot be bound on an AF_INET socket, so only an IPv4 address or no address
    // at all goes on to the fallback.
    if (host && host->kind == Endpoint::Kind::ipv6) {
      if (error) *error = describe("socket", errno);
      return nullptr;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    family = AF_INET;
    if (fd < 0) {
      if (error) *error = describe("socket", errno);
      return nullptr;
    }
  }

  const char* step = "bind";
  int failure = 0;
  if (family == AF_INET6) {
    // Set explicitly because the system-wide default may be the other way round; it must happen
    // before bind.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (!host) {
      address.sin6_addr = in6addr_any;
    } else if (wantsIPv4Only) {
      // The IPv4-mapped form: ::ffff:a.b.c.d.
      address.sin6_addr.s6_addr[10] = 0xff;
      address.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&address.sin6_addr.s6_addr[12], host->address.data(), 4);
    } else {
      std::memcpy(&address.sin6_addr, host->address.data(), 16);
    }
    failure = bindAndListen(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, &step);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (host) {
      std::memcpy(&address.sin_addr, host->address.data(), 4);
    } else {
      address.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    failure = bindAndListen(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, &step);
  }
  if (failure != 0) {
    ::close(fd);
    if (error) *error = describe(step, failure);
    return nullptr;
  }

  // sockaddr_storage has room for either family. If the lookup fails, the requested port is kept.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  uint16_t boundPort = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    if (auto e = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&bound), length)) boundPort = e->port;
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, boundPort, family));
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

TcpListener::Accepted TcpListener::acceptOne() {
  Accepted result;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // The flags are set together with the accept, since Linux does not pass the listener's
  // non-blocking mode on, and a separate fcntl would leave a moment in which a forked child could
  // inherit the fd.
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // An interrupted call looks the same as an empty queue, so fd -1 with error 0 does not prove
    // that nothing is waiting.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) result.error = errno;
    return result;
  }
  // The caller now owns the fd; Accepted does not close it. A peer that cannot be converted stays
  // default while the connection is still handed over.
  result.fd = fd;
  if (auto e = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), length)) result.peer = *e;
  return result;
}

bool TcpListener::isTransient(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    // Linux hands a new connection's pending network error to accept(); the listener is fine.
    case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case ENETDOWN:
    case ENETUNREACH: case EOPNOTSUPP:
      return true;
    // Errors such as EBADF or EINVAL land here: they concern the listening descriptor itself, so
    // trying again would not help.
    default:
      return false;
  }
}
