#include "nodes/NetNodeSenderLinks.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace NetNodeSenderLinks {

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
  l.resolve = resolveIPv4;
  l.addrEpoch = [] { return uint64_t(0); };
  l.statusLine = [](const std::string&) { return std::string(); };
  l.telemetry = [](const std::string&) { return std::optional<Telemetry>(); };
  l.negotiate = [](const std::string& line) {
    Offer o;
    o.wide = line.find("wide=1") != std::string::npos;
    o.dup = line.find("dup=1") != std::string::npos;
    return o;
  };
  l.zoneLagMs = [](const std::string&) { return 0; };
  l.jitterMarginMs = [](const std::string&) { return 0; };
  return l;
}

Links& links() {
  static Links* current = new Links(defaultLinks());
  return *current;
}

void resetLinks() { links() = defaultLinks(); }

}  // namespace NetNodeSenderLinks
