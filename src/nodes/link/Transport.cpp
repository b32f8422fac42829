// The transport of a node's link.
#include "nodes/link/Transport.hpp"

#include "nodes/list/NodeList.hpp"

namespace NetNode {

std::optional<std::string> linkTransport(const std::string& uid, const ProbeFacts& facts) {
  if (facts.transport) return facts.transport;
  // The poller's word wins, so the node list is read only when there is none; an unlisted uid, or
  // a listed host that is not loopback, gives none.
  if (auto e = entry(uid); e && isLoopbackHost(e->hostOrIP)) return "loopback";
  return std::nullopt;
}

std::string nodeOnlyArrayMessage(const std::optional<std::string>& transport) {
  return "The " + transport.value_or("network") +
         " node needs at least one wired or Bluetooth speaker in the array \u2014 it rides their render clock.";
}

}  // namespace NetNode
