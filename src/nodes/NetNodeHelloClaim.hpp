#pragma once
// A hello's claim on a paired uid. Once the computer holds a node's key, a hello for that uid
// comes from that node only when it proves it holds the same key, afresh: its "key_tag" is the
// HMAC-SHA256, under the pairing key and in lower-case hex, of
//   "quillary hello " + uid as sent + " " + port + " " + hello_time + " " + hello_nonce
// (port and hello_time in decimal), where hello_time is the node's clock in Unix seconds and
// hello_nonce 16 to 64 hex digits the node picks for each hello. The computer takes a proof only
// within kHelloWindowSeconds of its own clock and only once (it remembers the tags it took
// while they are inside that window), so a hello captured on the network cannot be sent again,
// from another address or later. A node whose address or port changed (a new lease, a restart)
// proves itself with a fresh hello and its entry moves.
//
// A hello for a paired uid without a good, fresh proof is refused with a sentence that says how
// to go on, and the listed entry, its name and its key stay as they are. One exception keeps
// older nodes (which send no proof, or a tag over uid and port only) working: a hello without a
// proof from exactly the listed address and port is answered as a re-announce, and changes
// nothing (name, zone and jitter margin stay as listed).
//
// A proof outside the window is answered with "host_time", the computer's clock, so that a node
// whose clock is off can hello again at once with that time.
//
// Main thread (the route hops there), like NetNode::hello; helloKeyTag on any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nodes/NetNodeHello.hpp"

namespace NetNode {

// How far a hello's time may be from the computer's clock, either way.
inline constexpr int64_t kHelloWindowSeconds = 120;

struct HelloProof {
  std::string tag;    // "key_tag"
  int64_t time = 0;   // "hello_time"
  std::string nonce;  // "hello_nonce"
};

// The tag a node holding key sends with its hello for uid and port at time, with nonce.
std::string helloKeyTag(std::span<const uint8_t> key, std::string_view uid, uint16_t port, int64_t time,
                        std::string_view nonce);

// Whether text is a usable hello nonce: 16 to 64 lower-case or upper-case hex digits.
bool usableHelloNonce(std::string_view text);

// NetNode::hello behind the claim check: the registration route's decision.
HelloResult helloClaimed(std::string_view uid, std::string_view name, std::string_view host, uint16_t port,
                         std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                         const std::optional<HelloProof>& proof);

// The clock the claim check reads (Unix seconds); an empty function restores the system clock.
// Tests move it past the window.
void setHelloClock(std::function<int64_t()> unixSeconds);

}  // namespace NetNode
