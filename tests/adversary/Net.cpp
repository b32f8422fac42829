/*
 * Gives the adversary its IPv4 sockets, a small HTTP client and request reader, and ways to name
 * and hash datagrams. Sockets do not block; the HTTP calls instead wait in waitFor() against a
 * deadline on the steady clock of nowS(), so one time limit spans every partial read or write. An
 * exchange goes from connect through writeAll() to a read loop that contentLength() ends early
 * where the answer states its size. httpRequest() builds the text to send, and signedHttpRequest()
 * adds an HMAC header to it. Failures come back as values (-1, 0, false, nullopt or an unfinished
 * answer).
 */
#include "adversary/Net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "nodes/trust/Keys.hpp"
#include "platform/HmacSha256.hpp"

namespace adv {

double nowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ipOf(int b, int c, int d) {
  return "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

sockaddr_in sockaddrOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::string ipOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Returns a descriptor the caller must close, or -1. The reuse options are set before bind()
// because that is the call they affect.
int udpBound(const std::string& ip, uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (reuse) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_in a = sockaddrOf(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells which port the kernel chose when a socket was bound to port 0; 0 here means the lookup
// failed.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// One attempt without waiting: a full send buffer gives false and the datagram is not queued for
// later.
bool sendTo(int fd, std::span<const uint8_t> bytes, const sockaddr_in& to) {
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         ssize_t(bytes.size());
}

bool sendTo(int fd, std::span<const uint8_t> bytes, const std::string& ip, uint16_t port) {
  return sendTo(fd, bytes, sockaddrOf(ip, port));
}

// Finds one port, from 20000 to 59999, that binds on every address in ips. Each probe socket is
// closed again, so the port is not reserved: the caller should bind it soon. 0 means 500 tries
// found none.
uint16_t freeUdpPort(const std::vector<std::string>& ips) {
  static std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 500; ++attempt) {
    const uint16_t port = uint16_t(20000 + pick() % 40000);
    bool free = true;
    for (const auto& ip : ips) {
      int fd = udpBound(ip, port);
      if (fd < 0) {
        free = false;
        break;
      }
      ::close(fd);
    }
    if (free) return port;
  }
  return 0;
}

uint16_t freeTcpPort(const std::string& ip) {
  // Below the kernel's ephemeral range (32768 and up): a port taken from it is free only until
  // some outgoing connection (the adversary's own, a node's hello) is given it while the program
  // that listens there restarts, and then the program cannot listen again.
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Yields 20000 to 31999, which stays below 32768.
    const uint16_t want = uint16_t(20000 + rng() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = sockaddrOf(ip, want);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return want;
  }
  return 0;
}

namespace {

// The deadline is a point on the nowS() clock, not a duration, so a poll() broken off by a signal
// does not extend the wait. True can also mean an error or hang-up on the socket, which the
// caller's next send() or recv() then reports.
bool waitFor(int fd, short events, double deadline) {
  for (;;) {
    const double left = deadline - nowS();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The added millisecond rounds up: with 0.4 ms left, a plain cast would give 0 and the loop
    // would spin until the deadline.
    const int r = ::poll(&p, 1, int(left * 1000) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The head must keep the line break before each header, since the search is anchored on it; that
// stops a match inside another header's name.
std::optional<size_t> contentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  // 17 is the length of the text searched for, line break included; strtoull skips the blank after
  // the colon, so "Content-Length: 42" gives 42.
  return size_t(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

std::string HttpAnswer::body() const {
  const auto at = text.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : text.substr(at + 4);
}

bool writeAll(int fd, const std::string& text, double timeoutS) {
  const double deadline = nowS() + timeoutS;
  size_t done = 0;
  while (done < text.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!waitFor(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

std::optional<std::string> readHttpRequest(int fd, double timeoutS) {
  const double deadline = nowS() + timeoutS;
  std::string text;
  char buf[4096];
  for (;;) {
    const auto end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
      // With the blank line found at 50 and a stated length of 10, want is 50 + 4 + 10 = 64. A
      // request without a length counts as having no body, and bytes past want are dropped.
      const size_t want = end + 4 + contentLength(text.substr(0, end + 2)).value_or(0);
      if (text.size() >= want) return text.substr(0, want);
    }
    if (text.size() > 256 * 1024) return std::nullopt;
    if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, size_t(n));
  }
}

HttpAnswer httpExchange(const std::string& source, const std::string& ip, uint16_t port, const std::string& request,
                        double timeoutS) {
  HttpAnswer answer;
  const double deadline = nowS() + timeoutS;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  // Port 0 lets the kernel pick the port while the peer sees the connection come from source.
  if (!source.empty()) {
    sockaddr_in s = sockaddrOf(source, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      ::close(fd);
      return answer;
    }
  }
  sockaddr_in to = sockaddrOf(ip, port);
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable once the
  // attempt ends, even in failure, and the first send() then shows the error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return answer;
  }
  if (!waitFor(fd, POLLOUT, deadline) || !writeAll(fd, request, deadline - nowS())) {
    ::close(fd);
    return answer;
  }
  char buf[8192];
  for (;;) {
    const auto end = answer.text.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Without a Content-Length the loop reads until the peer closes, the deadline passes or the
      // size cap is exceeded; whatever arrived by then is kept.
      if (auto length = contentLength(answer.text.substr(0, end + 2)); length && answer.text.size() >= end + 4 + *length)
        break;
    }
    if (answer.text.size() > 8 * 1024 * 1024) break;
    if (!waitFor(fd, POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    answer.text.append(buf, size_t(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the blank after it.
  if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() > 12) answer.status = std::atoi(answer.text.c_str() + 9);
  return answer;
}

// Each line in extraHeaders must bring its own "\r\n". A POST with an empty body still states
// Content-Length: 0.
std::string httpRequest(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& extraHeaders) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: quillary\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST")
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string signedHttpRequest(const std::string& token, int64_t hostNowMs, const std::string& method,
                              const std::string& path, const std::string& body) {
  // Shared by all threads and atomic, so no two requests of this process carry the same n under
  // their common page name.
  static std::atomic<uint64_t> count{0};
  const std::string page = "adversary" + std::to_string(::getpid());
  const uint64_t n = ++count;
  const auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::string digest = NetNode::hexLower(sha256(bytes(body)));
  // The header repeats page, n, ts and the body digest so the receiver can rebuild this message;
  // the token itself is not sent, it only keys the HMAC. Field order and line breaks are part of
  // what is signed.
  const std::string message = "QSIG1\n" + method + "\n" + path + "\n" + digest + "\n" + page + "\n" +
                              std::to_string(n) + "\n" + std::to_string(hostNowMs);
  const std::string mac = NetNode::hexLower(hmacSha256(bytes(token), bytes(message)));
  return httpRequest(method, path, body,
                     "Authorization: QSIG1 page=" + page + ",n=" + std::to_string(n) + ",ts=" +
                         std::to_string(hostNowMs) + ",body=" + digest + ",sig=" + mac + "\r\n");
}

// Mixing each byte in before multiplying makes the result depend on byte order; overflow wraps
// modulo 2^64, and empty input returns the starting value.
uint64_t hashOf(std::span<const uint8_t> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Four printable bytes are returned as text, but a single blank, control or high byte turns all
// four into hex: 51 53 49 47 gives "QSIG", 51 00 01 ff gives "510001ff". The lengths 4, 8 and 5
// ("short") keep the three outcomes apart.
std::string kindOf(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return "short";
  std::string k;
  for (int i = 0; i < 4; ++i) {
    const char c = char(bytes[size_t(i)]);
    if (c < 0x21 || c > 0x7e) {
      static const char* hex = "0123456789abcdef";
      std::string h;
      for (int j = 0; j < 4; ++j) {
        h += hex[bytes[size_t(j)] >> 4];
        h += hex[bytes[size_t(j)] & 15];
      }
      return h;
    }
    k += c;
  }
  return k;
}

}  // namespace adv
