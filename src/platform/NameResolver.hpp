#pragma once
// NameResolver: the IPv4 look-up of a host name for the node datagrams. By default a name that
// ends in ".local" (any case, an optional final dot) is asked of the Avahi daemon first
// (MdnsLookup, bounded by its time-out) and of the system resolver when that finds nothing;
// every other name goes to the system resolver (getaddrinfo, IPv4 only, datagram sockets).
// Tests install a table of their own so that names resolve without DNS, or replace the default
// look-up's two sources.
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
// The default look-up: ".local" names to mDNS, then to the system; others to the system.
std::optional<uint32_t> defaultLookupIPv4(const std::string& host);
// Whether host ends in ".local" (any case, an optional final dot).
bool isLocalName(const std::string& host);
// Replaces the default look-up's mDNS and system sources (tests); none puts the real one back.
void setSources(std::optional<Lookup> mdns, std::optional<Lookup> system);
// Replaces the look-up (tests); none puts the system resolver back.
void setLookup(std::optional<Lookup> lookup);

}  // namespace NameResolver
