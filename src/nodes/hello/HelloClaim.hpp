#pragma once
// A hello's claim on a paired uid, and the host's proven answer to it.
//
// The wire (POST "/hello/keyed", no token; a keyed node's JSON body), besides the fields the
// host applies ("uid", "name", "port", "lanes", "advert", "zone", "zone_lag_ms", "jitter_ms"):
//   "hello_v"         2
//   "hello_time"      the node's clock, Unix seconds
//   "hello_nonce"     16 to 64 hex digits, new for each hello
//   "hello_to"        "a.b.c.d:port": the host's address and port the node connected to
//   "hello_from"      "a.b.c.d": the node's own address on that connection
//   "hello_challenge" 32 hex digits a proven host gave it (only when it signs one)
//   "key_tag"         lower-case hex HMAC-SHA256, under the pairing key, of helloMessage()
// helloMessage() is "quillary hello 2\n" followed by one line per field, in this order: uid,
// name, port, lanes, advert, zone, zone_lag_ms, jitter_ms, hello_time, hello_nonce, hello_to,
// hello_from, hello_challenge; each line is the field's name, a space, then either "-" (the
// field is absent) or the byte length of its value, a space and the value as the host applies
// it (texts as sent, integers in decimal, zone "true" or "false"), then a line feed. So the tag
// covers every field the host applies (an edited name, zone or margin does not verify), the host
// the hello is meant for (hello_to must be the address and port the host was reached at) and the
// place it came from (hello_from must be the connection's address): a hello relayed by another
// device, from its address or to another host, is refused and moves nothing.
//
// The host's answer to a hello whose tag verified and which came straight from the node (to and
// from matched) carries "host_time" (its clock) and "host_tag": the lower-case hex HMAC-SHA256,
// under the same key, of helloAnswerMessage(): "quillary hello answer 2\n" and the lines
// hello_nonce (the node's), ok, paired, refusal, hello_challenge, host_time, message, in the
// format above. Only such an answer is proven: a node acts on a refusal, and signs a challenge,
// only when its host_tag verifies for the nonce it just sent. Nothing else carries host_tag.
//
// Freshness: a proof without a challenge is taken only when its time is within
// kHelloWindowSeconds of the host's clock and newer than the newest time taken from that node,
// which the host keeps beside the key with its own MAC (NetNodeKeys, helloRecord). A record that
// is missing, damaged, from an older version (no MAC) or ahead of the host's clock by more than
// the window is not trusted: the node then proves itself afresh with a challenge. A good proof
// that is not fresh is refused (proven) with a challenge, good once and for
// kHelloChallengeSeconds; a hello that signs it is taken whatever its time, and the record
// becomes its time. Up to kHelloChallengesHeld challenges are good at once per node, and the same
// hello heard again is given the same challenge (a replay holds one place, whatever its rate).
//
// A fresh proof that names a new address or port for a listed node moves nothing yet: the answer
// says so (checkAt), and the caller takes the move (NetNode::hello with the same fields) only
// once the node answers there with its key (NetNodeHelloCheck, a return-routability check).
//
// A hello for a paired uid without a good version-2 proof is refused, and the listed entry, its
// name and its key stay as they are; with the remote's token, from exactly the listed address
// and port, it is answered as a re-announce that changes nothing. On the keyed route (no token)
// an unpaired uid is refused ("token").
//
// Main thread (the route hops there), like NetNode::hello; the tag functions on any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nodes/hello/Hello.hpp"

namespace NetNode {

// How far a hello's time may be from the computer's clock, either way.
inline constexpr int64_t kHelloWindowSeconds = 120;
// How long a challenge stays good.
inline constexpr int64_t kHelloChallengeSeconds = 60;
// How many challenges a node may hold at once (each good once).
inline constexpr std::size_t kHelloChallengesHeld = 8;
// The version of the hello proof this computer takes.
inline constexpr int kHelloVersion = 2;

// What a hello asks the host to apply, as the host reads it.
struct HelloFields {
  std::string uid;
  std::string name;
  uint16_t port = 0;
  int64_t lanes = 0;
  std::string advert;
  std::optional<bool> zone;
  std::optional<int64_t> zoneLagMs;
  std::optional<int64_t> jitterMs;
};

struct HelloProof {
  int version = 0;             // "hello_v"
  std::string tag;             // "key_tag"
  int64_t time = 0;            // "hello_time"
  std::string nonce;           // "hello_nonce"
  std::string challenge = {};  // "hello_challenge" (empty when the hello signs none)
  std::string to = {};         // "hello_to"
  std::string from = {};       // "hello_from"
};

// The message a hello's tag covers, and the tag a node holding key sends (proof.tag unused).
std::string helloMessage(const HelloFields& fields, const HelloProof& proof);
std::string helloKeyTag(std::span<const uint8_t> key, const HelloFields& fields, const HelloProof& proof);
// The message the host's answer tag covers, and that tag, for the node's nonce.
std::string helloAnswerMessage(std::string_view nonce, const HelloResult& result);
std::string helloAnswerTag(std::span<const uint8_t> key, std::string_view nonce, const HelloResult& result);

// Whether text is a usable hello nonce: 16 to 64 lower-case or upper-case hex digits.
bool usableHelloNonce(std::string_view text);

// NetNode::hello behind the claim check: the registration route's decision. host: the
// connection's IPv4 address; reachedAt: the host's own "address:port" the connection reached;
// tokenShown: the hello came with the remote's token (else only a fresh proof for a paired uid
// is taken).
HelloResult helloClaimed(const HelloFields& fields, std::string_view host, const std::optional<HelloProof>& proof,
                         bool tokenShown, std::string_view reachedAt, const KeyGrant& grant = {});

// The clock the claim check reads (Unix seconds); an empty function restores the system clock.
// Tests move it past the window.
void setHelloClock(std::function<int64_t()> unixSeconds);
// That clock's reading.
int64_t helloClockNow();

}  // namespace NetNode
