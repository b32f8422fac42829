/*
 * Holds one process-wide table of replaceable functions through which callers reach node facts.
 * The defaults forward each call to NetNodeProbe or the zone and jitter rules and keep no state
 * here. A separate resolver goes straight to the system instead.
 */
#include "nodes/send/SenderLinks.hpp"

#include "nodes/link/JitterMargin.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/Zone.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace NetNodeSenderLinks {

// A literal returns before getaddrinfo, which can block on a name look-up. Otherwise the first
// IPv4 entry wins, and a failed look-up gives none.
std::optional<UdpAddress> resolveIPv4(const std::string& host, uint16_t port) {
  if (auto literal = UdpAddress::parse(host, port)) return literal;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<UdpAddress> result;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, a->ai_addr, sizeof sa);
    result = UdpAddress{ntohl(sa.sin_addr.s_addr), port};
    break;
  }
  ::freeaddrinfo(found);
  return result;
}

Links defaultLinks() {
  Links l;
  l.resolve = [](const std::string& host, uint16_t port) { return NetNodeProbe::resolve(host, port); };
  l.addrEpoch = [] { return NetNodeProbe::addrEpoch(); };
  l.statusLine = [](const std::string& uid) { return NetNodeProbe::forNode(uid)->statusLine(); };
  l.telemetry = [](const std::string& uid) -> std::optional<Telemetry> {
    // Only an existing poller: this runs on the real-time threads too, where making one would
    // allocate.
    const auto probe = NetNodeProbe::existing(uid);
    if (!probe) return std::nullopt;
    const NetNodeProbe::SignFacts f = probe->signFacts();
    Telemetry t;
    t.auth = f.auth;
    t.rejAuth = f.rejAuth;
    t.rejStale = f.rejStale;
    // An unreported scheme stays absent, distinct from scheme 0.
    if (f.sig) t.sig = int(*f.sig);
    t.nonce = f.nonce;
    t.session = probe->sessionKeys();
    t.lossPct = probe->pathLossPercent();
    return t;
  };
  l.negotiate = [](const std::string& line) {
    const auto n = NetNodeProbe::negotiate(line);
    return Offer{n.wide, n.dup};
  };
  l.zoneLagMs = [](const std::string& uid) { return NetNode::zoneLagMs(uid, NetNodeProbe::forNode(uid)->facts()); };
  l.jitterMarginMs = [](const std::string& uid) {
    return NetNode::jitterMarginMs(uid, NetNodeProbe::forNode(uid)->facts());
  };
  return l;
}

Links& links() {
  // Built on first use and never deleted, so threads still running at exit don't meet a destroyed
  // table.
  static Links* current = new Links(defaultLinks());
  return *current;
}

// Assigns in place: references from links() stay valid and see the defaults.
void resetLinks() { links() = defaultLinks(); }

}  // namespace NetNodeSenderLinks
