#pragma once
// MdnsLookup: the IPv4 address of a ".local" host name, asked of the Avahi daemon over the
// process's one Avahi client (AvahiSession). Without a daemon it answers none at once and says
// so once on the process log. Any normal thread; it blocks for at most the time-out.
#include <cstdint>
#include <optional>
#include <string>

namespace MdnsLookup {

// How long one look-up waits for the daemon's answer.
inline constexpr double kLookupTimeout = 2.0;

// The first IPv4 address (host byte order) the daemon finds for name, or none.
std::optional<uint32_t> lookupIPv4(const std::string& name, double timeoutSeconds = kLookupTimeout);

}  // namespace MdnsLookup
