#pragma once
// Datagrams with their local address: a socket bound to every address (0.0.0.0) learns, for
// each datagram it receives, which of the machine's addresses it reached, and sends a reply
// from exactly that address. A peer that talks to one address of a machine with several (wired
// and wireless) then always hears back from the address it spoke to. Uses IP_PKTINFO.
// Normal threads; one thread uses a socket at a time.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace UdpPacketInfo {

// Asks the system to report each datagram's local address. False when refused.
bool enable(int fd);

// One received datagram: its length, source, and the local address it reached (0 when the
// system did not say).
struct Received {
  std::size_t length = 0;
  sockaddr_in from{};
  in_addr localAddress{};
};
// Receives one datagram without blocking; none when nothing is waiting. A datagram longer than
// buffer is cut to buffer's size.
std::optional<Received> receiveNow(int fd, std::span<uint8_t> buffer);

// Sends one datagram to `to`, leaving from localAddress (0 lets the system choose). False when
// the system refused it.
bool sendFrom(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes);

}  // namespace UdpPacketInfo
