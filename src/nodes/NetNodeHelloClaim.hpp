#pragma once
// A hello's claim on a paired uid. Once the computer holds a node's key, a hello for that uid
// comes from that node only when it proves it holds the same key: its "key_tag", the
// HMAC-SHA256 of "quillary hello " + uid as sent + " " + port (decimal) under the pairing key,
// in lower-case hex. A hello for a paired uid without a good tag is another program asking for
// the name (a second node started with the same --uid, a copied command line): it is refused
// with a sentence that says how to go on, and the listed entry, its name and its key stay as
// they are. One exception keeps older nodes working: a hello without a tag from exactly the
// listed address and port moves nothing and goes through.
//
// Main thread (the route hops there), like NetNode::hello; helloKeyTag on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nodes/NetNodeHello.hpp"

namespace NetNode {

// The tag a node holding key sends with its hello for uid and port.
std::string helloKeyTag(std::span<const uint8_t> key, std::string_view uid, uint16_t port);

// The refusal sentence for a hello that claims a paired uid without proving it holds the key;
// none when the hello may go on (the uid is not paired, the tag is good, or nothing would move).
std::optional<std::string> pairedClaimRefusal(std::string_view uid, std::string_view host, uint16_t port,
                                              const std::optional<std::string>& keyTag);

// NetNode::hello behind the claim check: the registration route's decision.
HelloResult helloClaimed(std::string_view uid, std::string_view name, std::string_view host, uint16_t port,
                         std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                         const std::optional<std::string>& keyTag);

}  // namespace NetNode
