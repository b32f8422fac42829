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
// Asks the system to report each datagram's type-of-service byte (its DSCP mark) as well.
bool enableTos(int fd);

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
  // The IP header's type-of-service byte; −1 unless enableTos was asked and the system said.
  int tos = -1;
};
// The wall clock read between two host (monotonic) clock reads: the wall clock's lead over the
// host clock, and how wide the bracket was (the lead is known to half of that).
struct WallLead {
  int64_t leadNs;
  int64_t widthNs;
};
WallLead wallLead();

// The wall clock's lead over the host clock, as kernel stamps (on the wall clock) are moved to
// host time by. The lead changes only when the wall clock is set (both clocks run at the same
// corrected rate), but one bracket can be wide: a thread held off the processor between its
// reads (or a virtual processor that lost its turn) would move every stamp by half the time
// lost, and a stamp moved early makes its round trip look quick as well as wrong. So a reading
// is taken when its bracket is narrow (kNarrowNs), or narrower than the one held; up to four
// brackets are tried while no narrow one is held, one afterwards.
// A plain value: one thread uses it.
class WallLeadKeeper {
 public:
  static constexpr int64_t kNarrowNs = 2000;
  // Reads the clocks and answers the lead to use now.
  int64_t refresh();
  // How wide the bracket of the lead held is: a stamp moved by it is off by at most half that.
  int64_t widthNs() const { return widthNs_; }

 private:
  bool have_ = false;
  int64_t leadNs_ = 0;
  int64_t widthNs_ = 0;
};

// Receives one datagram without blocking; none when nothing is waiting. A datagram longer than
// buffer is cut to buffer's size. The arrival stamp is moved to host time by lead (a fresh
// keeper when none is given: the narrowest of up to four brackets).
std::optional<Received> receiveNow(int fd, std::span<uint8_t> buffer);
std::optional<Received> receiveNow(int fd, std::span<uint8_t> buffer, WallLeadKeeper& lead);
// What a receive made elsewhere (a ring's) filled in: `length` bytes, the sender's address
// (msg_name), the local address and the arrival stamp (its control data), as receiveNow tells them.
Received received(msghdr& message, std::size_t length, WallLeadKeeper& lead);

// Reads a received message's control data into r: the local address it reached, and the
// kernel's arrival stamp, returned on the wall clock in ns (0 when the system did not say) for
// the caller to move to host time with wallLead.
int64_t takeControl(msghdr& message, Received& r);

// Sends one datagram to `to`, leaving from localAddress (0 lets the system choose). False when
// the system refused it.
bool sendFrom(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes);

// The kernel's own send times (software stamps, taken as the datagram leaves for the device):
// unlike a clock read before the send, they do not hold the time the sending thread spent
// between its read and the send. Only datagrams sent with sendStamped ask for one.
// Asks the system to report send times on fd; false when refused (the caller then keeps its
// own clock reads).
bool enableSendTimes(int fd);
// Sends one datagram to `to` and asks for its send time. False when the system refused it.
bool sendStamped(int fd, const sockaddr_in& to, std::span<const uint8_t> bytes);
// sendFrom, asking for the datagram's send time. It needs no enableSendTimes on a socket that
// reports arrival times (enable with arrivalTimes): the stamp then comes in the arrival stamps'
// form, and the datagrams received on the socket carry no second stamp.
bool sendFromStamped(int fd, const sockaddr_in& to, in_addr localAddress, std::span<const uint8_t> bytes);
// The send time of the newest stamped datagram whose stamp is waiting, in host time (HostClock
// ns; the stamps are moved from the wall clock by lead); takes every waiting stamp. None when no
// stamp waits. Never blocks, never allocates.
std::optional<uint64_t> takeSendTime(int fd, WallLeadKeeper& lead);
// The send time one message read from the error queue elsewhere (a ring's receive) carries, in
// host time; none when it is not a send stamp.
std::optional<uint64_t> sendTimeOf(msghdr& message, WallLeadKeeper& lead);

}  // namespace UdpPacketInfo
