#pragma once
// The transport of a node's link ("Ethernet", "Wi-Fi", "loopback" or unknown) and the few
// readings of a node's status poller that the tier, zone and jitter rules need. The poller's
// owner fills ProbeFacts under the poller's lock and passes it in, so these rules take no
// poller lock themselves. Any normal thread.
#include <optional>
#include <string>

namespace NetNode {

// What the link rules read from a node's status poller.
struct ProbeFacts {
  // The transport word of the path in use ("Ethernet" or "Wi-Fi"); none while unknown.
  std::optional<std::string> transport;
  // The node's own pipeline delay in ms from its status line; none while never reported.
  std::optional<double> pipeMs;

  bool operator==(const ProbeFacts&) const = default;
};

// The poller's transport word when it has one; else "loopback" when the node's listed host is a
// loopback host; else none.
std::optional<std::string> linkTransport(const std::string& uid, const ProbeFacts& facts);

// Why an array of nodes alone cannot start, naming the node's link: "Wi-Fi", "Ethernet" or
// "loopback" as linkTransport gives it, "network" while the link is unknown.
std::string nodeOnlyArrayMessage(const std::optional<std::string>& transport);

}  // namespace NetNode
