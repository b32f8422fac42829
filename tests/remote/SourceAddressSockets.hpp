#pragma once
// Blocking loopback client sockets that take a source address of their own from 127.0.0.0/8
// (all of it is loopback on Linux) or from an IPv6 prefix routed to loopback, so that the
// server's per-address rules see distinct peers, and the few reads the flood and admission
// tests make on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

// A blocking TCP socket bound to source and connected to server:port; -1 when it fails. An IPv6
// source is bound freely (IPV6_FREEBIND): any address of a prefix routed locally will do.
inline int connectFrom(const std::string& source, uint16_t port, const std::string& server = "127.0.0.1") {
  const bool v6 = source.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (v6) {
    int one = 1;
    ::setsockopt(fd, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one);
    auto& l = reinterpret_cast<sockaddr_in6&>(local);
    auto& r = reinterpret_cast<sockaddr_in6&>(remote);
    l.sin6_family = r.sin6_family = AF_INET6;
    r.sin6_port = htons(port);
    ::inet_pton(AF_INET6, source.c_str(), &l.sin6_addr);
    ::inet_pton(AF_INET6, server.c_str(), &r.sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto& l = reinterpret_cast<sockaddr_in&>(local);
    auto& r = reinterpret_cast<sockaddr_in&>(remote);
    l.sin_family = r.sin_family = AF_INET;
    r.sin_port = htons(port);
    ::inet_pton(AF_INET, source.c_str(), &l.sin_addr);
    ::inet_pton(AF_INET, server.c_str(), &r.sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the server sends until it ends the connection, or until seconds pass.
inline std::string readToEnd(int fd, double seconds) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request from source; the whole reply ("" when refused or cut off).
inline std::string exchangeFrom(const std::string& source, uint16_t port, const std::string& request, double seconds,
                                const std::string& server = "127.0.0.1") {
  const int fd = connectFrom(source, port, server);
  if (fd < 0) return {};
  std::string reply;
  if (sendAll(fd, request)) reply = readToEnd(fd, seconds);
  ::close(fd);
  return reply;
}

// What a socket has heard from the server so far, without waiting.
enum class PeerEnd {
  open,   // nothing, or bytes but no end
  ended,  // the server ended its sending (an answer is complete, or the connection was dropped)
  reset,  // the server closed the connection and it was reset
};
inline PeerEnd peerEnd(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return PeerEnd::ended;
    return errno == EAGAIN || errno == EWOULDBLOCK ? PeerEnd::open : PeerEnd::reset;
  }
}

// Whether the server has ended (or reset) a connection: readable, and nothing or an error to read.
inline bool endedByServer(int fd) { return peerEnd(fd) != PeerEnd::open; }
