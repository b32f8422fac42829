#pragma once
// Whether this process's system carries the socket options a test measures, asked of a fresh
// socket at run time. A user-mode emulator (qemu-user running the arm64 build) passes the options
// it knows to the host kernel and refuses the others as unknown (ENOPROTOOPT): a test whose
// subject is one of those skips there with the reason, and runs wherever the option works. Any
// other failure is no reason to skip: the test then runs and says what went wrong.
// Header-only; any thread.
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/UdpPacketInfo.hpp"

namespace socket_probe {

// A UDP socket closed when it goes.
struct ProbeSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~ProbeSocket() {
    if (fd >= 0) ::close(fd);
  }
};

inline std::optional<std::string> unknownToTheSystem(const char* option) {
  if (errno != ENOPROTOOPT) return std::nullopt;
  return std::string("this system does not carry ") + option + " (" + std::strerror(ENOPROTOOPT) +
         "): a user-mode emulator refuses the options it does not know";
}

// None where a datagram socket takes arrival time stamps and packet facts (what the host's time
// socket and a test's receiving socket enable), else why not.
inline std::optional<std::string> arrivalStampsRefused() {
  ProbeSocket s;
  if (s.fd < 0 || UdpPacketInfo::enable(s.fd, true)) return std::nullopt;
  return unknownToTheSystem("arrival time stamps (IP_PKTINFO, SO_TIMESTAMPNS)");
}

// None where a datagram socket stamps its own departures (what the node's time replies state),
// else why not.
inline std::optional<std::string> departureStampsRefused() {
  ProbeSocket s;
  if (s.fd < 0 || UdpPacketInfo::enableSendTimes(s.fd)) return std::nullopt;
  return unknownToTheSystem("departure time stamps (SO_TIMESTAMPING)");
}

// None where a port's reuse group takes a steering program (what splits the node's port so that
// time requests pass the audio), else why not.
inline std::optional<std::string> portSteeringRefused() {
  ProbeSocket s;
  const int on = 1;
  if (s.fd < 0 || ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog prog{1, code};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0) return std::nullopt;
  return unknownToTheSystem("steering programs for a port (SO_ATTACH_REUSEPORT_CBPF)");
}

}  // namespace socket_probe
