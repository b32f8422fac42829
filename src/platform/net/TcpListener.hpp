#pragma once
// TcpListener: a non-blocking listening TCP socket with local address reuse. With no bind
// address it listens on every interface through one AF_INET6 socket that also takes IPv4 peers
// (IPV6_V6ONLY off, so they arrive as IPv4-mapped addresses), falling back to AF_INET when the
// kernel has no IPv6. An IPv4 bind address is bound as its mapped form on that socket ("127.0.0.1"
// listens as "::ffff:127.0.0.1"), or plainly on the AF_INET fallback.
//
// Not thread-safe: open on any thread, then use from the one thread that watches its fd.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/Endpoint.hpp"

class TcpListener {
 public:
  // Binds and listens; none with a readable reason in *error when the system refuses.
  static std::unique_ptr<TcpListener> open(const std::string& bindAddress, uint16_t port, std::string* error);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int fd() const { return fd_; }
  // The port actually bound (the one the system chose for port 0).
  uint16_t port() const { return port_; }
  // The socket's address family (AF_INET6 or AF_INET).
  int family() const { return family_; }

  // One pending connection: a non-blocking, close-on-exec fd and its peer; fd -1 with error 0
  // when none is pending, with errno in error when accept failed.
  struct Accepted {
    int fd = -1;
    Endpoint peer;
    int error = 0;
  };
  Accepted acceptOne();
  // Accept errors that pass (out of descriptors, buffers or memory; a connection the peer
  // dropped before it was taken): pause and try again, the listener is fine.
  static bool isTransient(int error);

 private:
  TcpListener(int fd, uint16_t port, int family) : fd_(fd), port_(port), family_(family) {}
  int fd_;
  uint16_t port_;
  int family_;
};
