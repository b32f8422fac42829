#pragma once
// NetNodePairing: a node's first pairing, proven by the host's token without sending it.
//
// Both sides run Noise_XXpsk3_25519_ChaChaPoly_SHA256 (NoiseHandshake) with the prologue
// "quillary first pairing 1" and the pre-shared key HKDF-SHA256(ikm = token, salt = none,
// info = "quillary first pairing psk 1"). The node initiates, over two POSTs of "/hello/pair"
// (no token on either; hex in JSON):
//   1. {"noise": msg1}                     -> e                 (48 bytes: e and the empty
//                                                                payload's tag, keyed by e)
//      answer {"pairing": id, "noise": msg2} <- e, ee, s, es   (96 bytes; id is 32 hex digits)
//   2. {"pairing": id, "noise": msg3}      -> s, se, psk + the hello's JSON body, sealed
//      answer {"sealed": record}           the host's usual answer JSON, sealed under the
//                                          host-to-node transport key (nonce 0)
// The node's static and its hello travel encrypted; the host's static too. A passive observer
// learns neither key nor token; an active one without the token cannot make a message 3 that
// reads (the psk), nor read an answer. A message 3 is taken once (its pending handshake is gone
// after the first try, good or bad).
//
// The pairing key that the key files on both sides then hold (the one the keyed hello, the
// move check and every run's session rest on) is HKDF-SHA256(ikm = the two transport keys,
// salt = the handshake hash, info = "quillary node key 1"): made on each side, never sent. The
// answer says "key_issued": true when the host kept it as the node's key (a node the host paired
// earlier keeps its key, as before).
//
// A node paired under an older version (its key file holds a key that once crossed the
// network, and no statics beside it) pairs once more the same way with upgradePsk of that key and
// the token as the pre-shared key ("upgrade": true in message 3's body): the old key alone proves
// nothing (it crossed the network), so whoever holds it without the token upgrades nothing. The
// host tries the keys of the nodes it holds no static for, takes the upgrade only for the uid
// whose key read it, and both sides put the new pairing key in place of the old one and keep the
// statics. The key they then hold was never sent; both sides say pairing afresh is advised if
// the first pairing may have been seen. An upgrade of the older form (the old key alone) reads
// under no key the host tries: it is refused as a wrong token.
//
// Static keys: the host install keeps one X25519 pair in "<key folder>/host.x25519"
// (owner-only, made on first use); the node's static public key is kept beside its pairing key
// as "<uid>.pub". The node keeps its own pair and the host's public key beside its key file.
//
// The desk (the host's pending pairings) is main-thread state; the rest any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/trust/NoiseHandshake.hpp"

namespace NetNode::Pairing {

inline constexpr std::string_view kPrologue = "quillary first pairing 1";
// How many pairings may wait for their third message at once, and for how long; how many of
// them one address may hold; and how long a pending pairing keeps its place whatever comes (a
// node sends its third message within a second of the second): only one older than that gives
// way to a new opening on a full desk.
inline constexpr std::size_t kPendingMax = 16;
inline constexpr std::chrono::seconds kPendingFor{30};
inline constexpr std::size_t kPendingPerAddress = 2;
inline constexpr std::chrono::seconds kPendingKept{10};
inline constexpr std::size_t kMessage1Bytes = 48;

// The pre-shared key of a first pairing under token, and of an upgrade under an older key and
// the token.
NoiseProto::Key tokenPsk(std::string_view token);
NoiseProto::Key upgradePsk(std::span<const uint8_t> oldKey, std::string_view token);
// The pairing key of a finished handshake (all zero when it is not finished).
NoiseProto::Key pairingKey(const NoiseProto::Handshake& handshake);

// The host install's static pair: loaded from the key folder, made there on first use; none
// when it can be neither read nor made (pairing then fails closed).
std::optional<NoiseProto::KeyPair> hostStatic();
// The node's static public key as the host keeps it, and keeping it.
std::optional<NoiseProto::Key> nodeStatic(std::string_view uid);
bool keepNodeStatic(std::string_view uid, const NoiseProto::Key& key);

// Hex both ways (lower case out; either case in; none for anything else or another length).
std::string hex(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> unhex(std::string_view text, std::size_t maxBytes);

// The host's pending pairings.
class Desk {
 public:
  using Clock = std::chrono::steady_clock;
  // Message 1 from address: the answer (id and message 2); none when it is malformed, no static
  // key is at hand, or (*busy) the desk has no place for it: the address holds
  // kPendingPerAddress pairings already, or every place holds one younger than kPendingKept. The
  // places are judged before any Diffie-Hellman, so a refused opening costs nothing.
  struct Opened {
    std::string id;
    std::vector<uint8_t> message;
  };
  std::optional<Opened> open(std::string_view address, std::span<const uint8_t> message1, Clock::time_point now,
                             bool* busy = nullptr);
  // Why finish read nothing.
  enum class Failure {
    lost,       // no such pairing waits (never opened, expired, or finished already)
    elsewhere,  // it waits for another address (it keeps waiting)
    unread,     // message 3 does not read under any psk (a wrong token): the pairing is gone
  };
  // Message 3 for id from address, read with psk: the node's hello body and the finished
  // handshake. None (and *why) for an unknown, expired or other-address id, or a message that
  // does not read; the pending pairing is gone once its own address tried it, good or bad.
  struct Finished {
    std::vector<uint8_t> body;
    std::shared_ptr<NoiseProto::Handshake> handshake;
    std::size_t psk = 0;  // which of psks read it
  };
  // psks: the keys to try, in order (the token's; for an upgrade the old key's).
  std::optional<Finished> finish(std::string_view address, std::string_view id, std::span<const uint8_t> message3,
                                 std::span<const NoiseProto::Key> psks, Clock::time_point now,
                                 Failure* why = nullptr);
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::string id, address;
    Clock::time_point since;
    std::shared_ptr<NoiseProto::Handshake> handshake;  // read message 1, wrote message 2; no psk yet
  };
  // Forgets expired pairings; whether an opening from address may take a place (the oldest
  // pending one gives way only past kPendingKept).
  bool makeRoom(std::string_view address, Clock::time_point now);
  std::vector<Pending> pending_;
};

// The answer sealed for the node (host side), and opened (node side); none on failure.
std::optional<std::string> sealAnswer(const NoiseProto::Handshake& handshake, std::string_view answerJson);
std::optional<std::string> openAnswer(const NoiseProto::Handshake& handshake, std::string_view sealedHex);

// The node's side: its handshake state between the two requests.
class Initiator {
 public:
  // A fresh static pair for this node (or the one given) and psk.
  Initiator(std::optional<NoiseProto::KeyPair> ownStatic, const NoiseProto::Key& psk);
  bool ready() const { return ownStatic_.has_value(); }
  // Message 1's hex; none on failure.
  std::optional<std::string> first();
  // Message 3's hex for the host's message 2 and the hello body; none when message 2 does not read.
  std::optional<std::string> third(std::string_view message2Hex, std::string_view helloBody);
  const NoiseProto::Handshake* handshake() const { return handshake_.get(); }
  const std::optional<NoiseProto::KeyPair>& ownStatic() const { return ownStatic_; }

 private:
  std::optional<NoiseProto::KeyPair> ownStatic_;
  std::unique_ptr<NoiseProto::Handshake> handshake_;
};

}  // namespace NetNode::Pairing
