#pragma once
// Datagrams with their local address: a socket bound to every address (0.0.0.0) learns, for
// each datagram it receives, which of the machine's addresses it reached, and sends a reply
// from exactly that address. A peer that talks to one address of a machine with several (wired
// and wireless) then always hears back from the address it spoke to. Uses IP_PKTINFO.
// Normal threads; one thread uses a socket at a time.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace UdpPacketInfo {

// Asks the system to report each datagram's local address and, with arrivalTimes, the time the
// datagram arrived (the kernel's receive time stamp). False when refused.
bool enable(int fd, bool arrivalTimes = false);

// One received datagram: its length, source, and the local address it reached (0 when the
// system did not say).
struct Received {
  std::size_t length = 0;
  sockaddr_in from{};
  in_addr localAddress{};
  // When the datagram arrived, in host time (HostClock ns); 0 when the system did not say.
  // Unlike a clock read after the receive, it does not grow when the receiving thread was
  // held off the processor.
  uint64_t arrivalHostNs = 0;
};
// Receives one datagram without blocking; none when nothing is waiting. A datagram longer than
// buffer is cut to buffer's size.
std::optional<Received> receiveNow(int fd, std::span<uint8_t> buffer);

// Reads a received message's control data into r: the local address it reached, and the
// kernel's arrival stamp, returned on the wall clock in ns (0 when the system did not say) for
// the caller to move to host time with wallLead.
int64_t takeControl(msghdr& message, Received& r);

// The wall clock read between two host (monotonic) clock reads: the wall clock's lead over the
// host clock, and how wide the bracket was (the lead is known to half of that).
struct WallLead {
  int64_t leadNs;
  int64_t widthNs;
};
WallLead wallLead();

// Sends one datagram to `to`, leaving from localAddress (0 lets the system choose). False when
// the system refused it.
bool sendFrom(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes);

}  // namespace UdpPacketInfo
