#pragma once
// A node port that a test holds and that never answers: a UDP socket bound on every local address
// at a port the system chose, never read. A node listed on a loopback address at that port is a
// node that does not answer, whatever else runs on the machine: a running copy of the program, a
// node or a remote owns its fixed default ports, never this one. The port stays taken while the
// object lives; quietNodePort() is one held for the whole test process.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/UdpSocket.hpp"

class QuietPort {
 public:
  QuietPort() {
    std::string error;
    socket_ = UdpSocket::bound(UdpAddress{0, 0}, &error);
    const auto local = socket_ ? socket_->localAddress() : std::nullopt;
    if (!local || local->port == 0) throw std::runtime_error("no quiet port: " + error);
    port_ = local->port;
  }
  uint16_t port() const { return port_; }

 private:
  std::optional<UdpSocket> socket_;
  uint16_t port_ = 0;
};

// The process's quiet port, bound on first use and held until the process ends.
inline uint16_t quietNodePort() {
  static const QuietPort held;
  return held.port();
}
