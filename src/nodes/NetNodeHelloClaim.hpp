#pragma once
// A hello's claim on a paired uid. Once the computer holds a node's key, a hello for that uid
// comes from that node only when it proves it holds the same key, afresh: its "key_tag" is the
// HMAC-SHA256, under the pairing key and in lower-case hex, of
//   "quillary hello " + uid as sent + " " + port + " " + hello_time + " " + hello_nonce
// followed, when the hello signs a challenge the computer gave it, by " " + hello_challenge
// (port and hello_time in decimal), where hello_time is the node's clock in Unix seconds and
// hello_nonce 16 to 64 hex digits the node picks for each hello.
//
// What the rules guarantee: a proof is taken at most once, across restarts of the computer too.
// The computer keeps, beside each node's key, the newest hello_time it took from that node
// ("<uid>.hello" in the key folder), and takes a proof without a challenge only when its time is
// newer than that one and within kHelloWindowSeconds of its own clock. A good proof that is not
// fresh is refused with a challenge (32 random hex digits, one per node, good once and for
// kHelloChallengeSeconds); a hello that signs it is taken whatever its time, so a node whose
// clock is off still proves itself, and nothing it signs can be used again. The memory is per
// node: one key holder cannot push another's out. A node whose address or port changed (a new
// lease, a restart) proves itself with a fresh hello and its entry moves (said as a move).
//
// A hello for a paired uid without a good, fresh proof is refused with a sentence that says how
// to go on, and the listed entry, its name and its key stay as they are. One exception keeps
// older nodes (which send no proof, or a tag over uid and port only) working: a hello without a
// proof, with the remote's token, from exactly the listed address and port is answered as a
// re-announce, and changes nothing (name, zone and jitter margin stay as listed). A hello
// without the token (the keyed route) is taken only with a good, fresh proof for a paired uid.
//
// An older node that gets "host_time" (the computer's clock, sent with a refusal of a time
// outside the window) signs it in its next hello; that proof too must be newer than the newest.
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
// How long a challenge stays good.
inline constexpr int64_t kHelloChallengeSeconds = 60;

struct HelloProof {
  std::string tag;    // "key_tag"
  int64_t time = 0;   // "hello_time"
  std::string nonce;  // "hello_nonce"
  std::string challenge = {};  // "hello_challenge" (empty when the hello signs none)
};

// The tag a node holding key sends with its hello for uid and port at time, with nonce (and
// the computer's challenge when it signs one).
std::string helloKeyTag(std::span<const uint8_t> key, std::string_view uid, uint16_t port, int64_t time,
                        std::string_view nonce, std::string_view challenge = {});

// Whether text is a usable hello nonce: 16 to 64 lower-case or upper-case hex digits.
bool usableHelloNonce(std::string_view text);

// NetNode::hello behind the claim check: the registration route's decision. tokenShown: the
// hello came with the remote's token (else only a fresh proof for a paired uid is taken).
HelloResult helloClaimed(std::string_view uid, std::string_view name, std::string_view host, uint16_t port,
                         std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                         const std::optional<HelloProof>& proof, bool tokenShown = true);

// The clock the claim check reads (Unix seconds); an empty function restores the system clock.
// Tests move it past the window.
void setHelloClock(std::function<int64_t()> unixSeconds);

}  // namespace NetNode
