#pragma once
// UdpSocket: one IPv4 UDP socket (POSIX), owned and closed with the object. Used by the node
// streams, the clock burst and the loopback peers of the tests. Sending and the non-blocking
// receive make no allocation and may be called from a real-time thread; opening, binding and
// the blocking receive are for normal threads. A real-time thread's socket is opened
// non-blocking (openNonBlocking): a datagram its full send buffer cannot take is then refused at
// once, where a blocking socket's send waits for room. One thread uses a socket at a time.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// An IPv4 address and port, both in host byte order.
struct UdpAddress {
  uint32_t ipv4 = 0;
  uint16_t port = 0;

  static UdpAddress loopback(uint16_t port) { return {0x7f000001u, port}; }
  // A dotted IPv4 literal ("10.0.0.7") with a port; none for anything else.
  static std::optional<UdpAddress> parse(const std::string& dotted, uint16_t port);
  sockaddr_in toSockaddr() const;
  static UdpAddress fromSockaddr(const sockaddr_in& sa);
  std::string toString() const;
  // The dotted address without the port ("10.0.0.7").
  std::string dotted() const;
  bool operator==(const UdpAddress&) const = default;
};

class UdpSocket {
 public:
  // Not open.
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new unbound socket (the system picks an ephemeral port on the first send). None on
  // failure, with a sentence in error.
  static std::optional<UdpSocket> open(std::string* error = nullptr);
  // The same, non-blocking (receive() then never waits either): for a real-time thread's socket.
  static std::optional<UdpSocket> openNonBlocking(std::string* error = nullptr);
  // A new socket bound to address (port 0 picks a free port).
  static std::optional<UdpSocket> bound(const UdpAddress& address, std::string* error = nullptr);
  // Takes charge of an open UDP descriptor (closed with the socket).
  static UdpSocket adopt(int fd) { return UdpSocket(fd); }

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // The bound local address (after bind or the first send).
  std::optional<UdpAddress> localAddress() const;

  // Fixes the peer: datagrams then go to it with send(), and the system drops any datagram
  // that does not come from it, so receives see only the peer's replies. Normal threads.
  bool connect(const UdpAddress& peer) const;
  // Sends one datagram to the connected peer; false when the system refused it.
  bool send(std::span<const uint8_t> bytes) const;

  // Sends one datagram; false when the system refused it (on a non-blocking socket, a full send
  // buffer included). Real-time safe on a non-blocking socket.
  bool sendTo(const UdpAddress& to, std::span<const uint8_t> bytes) const;
  // Receives one waiting datagram without blocking; none when nothing is waiting. Real-time
  // safe. A datagram longer than buffer is cut to buffer's size (the returned length is then
  // the buffer size).
  std::optional<std::size_t> receiveNow(std::span<uint8_t> buffer, UdpAddress* from = nullptr) const;
  // Receives one datagram, waiting at most the receive time-out; none on time-out or error.
  std::optional<std::size_t> receive(std::span<uint8_t> buffer, UdpAddress* from = nullptr) const;
  // The time-out of receive(); 0 waits for ever.
  bool setReceiveTimeout(int64_t micros) const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  static std::optional<UdpSocket> openWith(int flags, std::string* error);
  int fd_ = -1;
};

// The same operations on a bare descriptor, for code that is handed one.
namespace UdpFd {
bool sendTo(int fd, const sockaddr_in& to, std::span<const uint8_t> bytes);
// Whether the socket's send buffer has room again (it drained to half), without waiting: one
// poll. Real-time safe.
bool canSend(int fd);
std::optional<std::size_t> receiveNow(int fd, std::span<uint8_t> buffer, sockaddr_in* from = nullptr);
std::optional<std::size_t> receive(int fd, std::span<uint8_t> buffer, sockaddr_in* from = nullptr);
bool setReceiveTimeout(int fd, int64_t micros);
}  // namespace UdpFd
