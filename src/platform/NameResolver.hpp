#pragma once
// NameResolver: the IPv4 look-up of a host name for the node datagrams. By default it asks the
// system resolver (getaddrinfo, IPv4 only, datagram sockets), so ".local" names are answered by
// the system's mDNS resolver when one is installed (nss-mdns). Tests install a table of their
// own so that names resolve without DNS.
//
// Any normal thread (a look-up may block for the system resolver's time-out; never call it
// from a real-time thread). The installed look-up is copied under a lock and called outside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace NameResolver {

// A look-up: the first IPv4 address (host byte order) the name resolves to, or none.
using Lookup = std::function<std::optional<uint32_t>(const std::string& host)>;

// The look-up in force.
std::optional<uint32_t> lookupIPv4(const std::string& host);
// The system resolver's answer.
std::optional<uint32_t> systemLookupIPv4(const std::string& host);
// Replaces the look-up (tests); none puts the system resolver back.
void setLookup(std::optional<Lookup> lookup);

}  // namespace NameResolver
