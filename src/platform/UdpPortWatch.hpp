#pragma once
// UdpPortWatch: the other UDP sockets bound to a port that can take IPv4 datagrams, read from the
// kernel's tables: /proc/net/udp (IPv4 sockets) and /proc/net/udp6 (IPv6 sockets bound to an
// IPv4-mapped address, ::ffff:a.b.c.d, which take what comes to a.b.c.d, and to the IPv6 wildcard,
// which may take IPv4 too). A program that serves a port on every address cannot stop a socket
// of the same user, bound with SO_REUSEPORT to one specific address of that port, from taking
// what comes to that address (the kernel prefers the more specific socket); it can notice it and
// say so. What the tables cannot show: sockets of other network namespaces (containers), and
// which datagrams a SO_REUSEPORT group's own steering program hands to which member.
// Normal threads; it reads files and allocates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UdpSocket.hpp"

namespace UdpPortWatch {

struct Listener {
  UdpAddress address;  // an IPv6 socket's IPv4-mapped address, or 0 for the IPv6 wildcard
  uint32_t uid = 0;
  uint64_t inode = 0;
  bool ipv6 = false;   // read from /proc/net/udp6
  bool operator==(const Listener&) const = default;
};

// The sockets of a table's text (the format of /proc/net/udp) bound to port; lines that do not
// read are skipped.
std::vector<Listener> parseTable(std::string_view text, uint16_t port);
// The same for the IPv6 table (/proc/net/udp6): the sockets bound to port on an IPv4-mapped
// address or the wildcard; those on other IPv6 addresses take no IPv4 datagram and are left out.
std::vector<Listener> parseTable6(std::string_view text, uint16_t port);
// The sockets bound to port now that are none of ownFds; none when the IPv4 table cannot be
// read. sawIpv6, when given, says whether the IPv6 table was read too (a system without IPv6 has
// none).
std::optional<std::vector<Listener>> strangers(uint16_t port, std::span<const int> ownFds, bool* sawIpv6 = nullptr);
// One sentence on what the watch sees and what it cannot see, for the log.
std::string coverage(bool sawIpv6);

}  // namespace UdpPortWatch
