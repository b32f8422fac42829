#pragma once
// Node hello and pairing: the decision behind the web remote's node-registration answer. A
// hello validates the node's id, address and port, adds or refreshes its list entry and, when
// the node has no key yet and the hello may pair it, keeps a key for it: the key its pairing
// handshake made on both sides (NetNodePairing), or, for in-process callers, a fresh random one.
// A key is issued once and never goes into the answer: the answer says "key_issued". forget
// drops the entry and the key so the next pairing pairs the node afresh.
//
// The issued key goes only into the owner-only key file (and, for in-process callers, the
// result's keyHex): nothing here logs it, and callers must not log it. Main thread only (the route hops there), so
// the list edit and the minting of one hello never interleave with another edit.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NetNode {

struct HelloResult {
  bool ok = false;
  std::string uid;   // as stored
  std::string host;  // as given
  uint16_t port = 0; // as given
  bool paired = false;
  // The key issued by this hello (64 lower-case digits): in-process only, never in json().
  std::optional<std::string> keyHex;
  bool reannounced = false;           // the node was already listed
  std::string message;
  // The computer's clock (Unix seconds), sent with a proven answer (NetNodeHelloClaim), so that
  // the node can say how far its own clock is from it.
  std::optional<int64_t> hostTime = std::nullopt;
  // A value the computer chose for a keyed node to sign in its next hello ("hello_challenge":
  // 32 hex digits, good once and for kHelloChallengeSeconds), sent with a refusal of a proof
  // that was not fresh: a node whose clock is off proves itself with it instead of a time.
  std::optional<std::string> challenge = std::nullopt;
  // What a refusal is about, for the node to say in its own terms ("refusal"): "key" (the proof
  // does not match the key held here), "token" (a hello that needs the remote's token came
  // without it), "fresh" (a good proof that is not fresh: sign the challenge), "relay" (the
  // node's own hello, sent by another device or to another host). Empty otherwise.
  std::string refusal;
  // The place ("ip:port") the node was listed at, when this hello moved it.
  std::optional<std::string> movedFrom = std::nullopt;
  // The new place ("ip:port") a keyed node's proven hello names: the move is taken only once the
  // node answers there (NetNodeHelloCheck); nothing moved yet.
  std::optional<std::string> checkAt = std::nullopt;
  // The computer's proof that it holds the node's key, over the node's nonce and this answer
  // ("host_tag", NetNodeHelloClaim): set only on answers to a keyed hello that came straight
  // from the node with a good proof.
  std::optional<std::string> hostTag = std::nullopt;

  bool operator==(const HelloResult&) const = default;
  // The answer body: ok, uid, host, port, paired, "primary" (always false), message and
  // "key_issued" (true) when a key was issued now, "host_time", "hello_challenge", "refusal",
  // "moved_from", "check_at" and "host_tag" when set.
  nlohmann::json json() const;
};

// Whether a hello may pair an unpaired node, and with which key.
struct KeyGrant {
  bool allowed = true;               // false: the node is listed unpaired (it streams unsigned)
  std::optional<std::vector<uint8_t>> key;  // the pairing handshake's key; none: a random one
};

HelloResult hello(std::string_view uid, std::string_view name, std::string_view host, uint16_t port,
                  std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                  const KeyGrant& grant = {});

struct ForgetResult {
  bool ok = false;
  std::string message;
  bool operator==(const ForgetResult&) const = default;
};
ForgetResult forget(std::string_view uid);

}  // namespace NetNode
