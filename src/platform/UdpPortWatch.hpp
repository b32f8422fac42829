#pragma once
// UdpPortWatch: the other IPv4 UDP sockets bound to a port, read from the kernel's table
// (/proc/net/udp). A program that serves a port on every address cannot stop a socket of the
// same user, bound with SO_REUSEPORT to one specific address of that port, from taking what
// comes to that address (the kernel prefers the more specific socket); it can notice it and say
// so. Normal threads; it reads a file and allocates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UdpSocket.hpp"

namespace UdpPortWatch {

struct Listener {
  UdpAddress address;
  uint32_t uid = 0;
  uint64_t inode = 0;
  bool operator==(const Listener&) const = default;
};

// The sockets of a table's text (the format of /proc/net/udp) bound to port; lines that do not
// read are skipped.
std::vector<Listener> parseTable(std::string_view text, uint16_t port);
// The sockets bound to port now that are none of ownFds; none when the table cannot be read.
std::optional<std::vector<Listener>> strangers(uint16_t port, std::span<const int> ownFds);

}  // namespace UdpPortWatch
