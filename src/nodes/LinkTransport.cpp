// The transport of a node's link.
#include "nodes/LinkTransport.hpp"

#include "nodes/NetNodeList.hpp"

namespace NetNode {

std::optional<std::string> linkTransport(const std::string& uid, const ProbeFacts& facts) {
  if (facts.transport) return facts.transport;
  if (auto e = entry(uid); e && isLoopbackHost(e->hostOrIP)) return "loopback";
  return std::nullopt;
}

}  // namespace NetNode
