#pragma once
// NodeSession: the session between one run of the host and one run of a keyed node.
//
// Both sides hold the node's pairing key LT (its key file: made on both sides by the pairing
// handshake, NetNodePairing, never sent) and their static X25519 pairs: the node's and the host
// install's, each side knowing the other's public key from the pairing (kept beside the key
// file). A pairing of an older version that kept no statics uses statics derived from LT on both
// sides (derivedStatics) until it pairs again. Every run agrees on a session in a
// Noise_KKpsk2_25519_ChaChaPoly_SHA256 handshake (NoiseHandshake; prologue "quillary node run 1",
// psk = LT), with fresh ephemerals on both sides: the session's keys come from Diffie-Hellman of
// those ephemerals too, so nothing captured, and no key file taken later, opens a session
// (forward secrecy). All integers are little-endian.
//
//   1. host -> node  "QHK1" | e (32) | sealed(run (8) | stamp (8)) (32) | mac1 | mac2    100 bytes
//   2. node -> host  "QHK2" | e (32) | sealed(empty) (16)                               52 bytes
//   or, from a node under load, in place of 2 (nodes/trust/SessionCookie.hpp):
//      node -> host  "QHC1" | nonce (16) | sealed(cookie (16)) (32)                    52 bytes
//
//   mac1 = the first 16 bytes of HMAC-SHA256(SHA-256("quillary mac1" | the node's static public
//          key), bytes 0..67): cheap, and checked before any Diffie-Hellman, so that bytes made
//          without knowing the node's public key cost the node one HMAC.
//   mac2 = the first 16 bytes of HMAC-SHA256(cookie, bytes 0..83), or 16 zero bytes when the
//          host holds no cookie. A node under load (its handshake allowance running low) answers
//          an initiation whose mac2 does not hold only with a cookie reply, and does no
//          Diffie-Hellman for it: the cookie is a MAC of the initiator's address and port under a
//          secret the node draws anew every two minutes, sealed under a key made from the node's
//          static public key, so only a host that holds that key and receives at that address can
//          echo it. A host that gets a cookie reply sends the same initiation again with mac2.
//   run    the host run's random number (drawn once per process)
//   stamp  the host's clock in microseconds, strictly rising within a host process
//
//   toNode | toHost = the handshake's two transport keys (Noise's Split), used as HMAC keys
//   sealToNode | sealToHost = HKDF-SHA256 of each with the info "quillary record 1": the keys of
//          the sealed records (NodeRecord)
//   id = the first 8 bytes of the handshake hash
//
// Message 1 proves to the node that the host holds LT and its static key now (es, ss, psk); the
// node takes it only when its stamp is newer than every stamp it took in this run (a replayed
// initiation is refused with no memory but that one number), installs the session and answers.
// Message 2 proves the node to the host (ee, se, psk); only then does the host use the session.
// A session of another host run than the one a new initiation names is dropped at once: a
// request withheld from the previous host run never verifies after the new run's handshake.
//
// Session traffic (the node takes these only under a session it installed):
//   audio "TWK2"/"TWK3"   sealed records under sealToNode (the plain layout inside), each
//                         counter taken once through the session's replay window
//   the window stream and the return audio: sealed records (NodeRecord), the same way
//   "TIMS" host → node    sealed record "TIMS" | t0 (8)                            40 bytes
//   "TIMR" node → host    sealed record of the 36-byte plain reply (it echoes t0)   64 bytes
//   "STAS" host → node    sealed record "STAS" (no body)                            32 bytes
//          node → host    sealed record "STAR" | the status line
//   "IFS3" host → node    sealed record "IFS3" | challenge (16)                     48 bytes
//          node → host    sealed record "IFR3" | the interface map (JSON)
// Requests are records under sealToNode whose counter is the request's count; answers are records
// under sealToHost whose counter is kAnswerCounter | the count they answer, so an answer opens
// only for the request it answers, and its counters never meet the return audio's (which counts
// up from 1 under the same key). Nothing in them travels in the clear but the kind.
// count is the host's request counter: one process-wide counter per host run, starting at 1 and
// raised by every signed request to any node, so counts never repeat within a session (a session
// never outlives its host run); the host's sealed records take their counters from the same
// counter, so one window serves both. The node takes a count once per session, through a sliding window
// of the last kWindowBits counts (ReplayWindow, the RFC 6479 kind): no clock, no idle reset. A
// reply is bound to its request (t0, count or challenge) and to the session (its key), so an
// answer from another run, or to another request, never verifies.
//
// The node keeps its newest session and the one before it of the same host run (a host that
// re-keys sends under the old keys until its message 2 comes back); a session of an earlier run
// of either side never verifies. The session traffic is allocation-free; the handshake is not
// (libcrypto): it runs on normal threads (the probe's, the node's receive thread), and the keys
// are handed to the real-time threads ready.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <memory>
#include <string>
#include <string_view>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Wire.hpp"
#include "nodes/trust/NoiseHandshake.hpp"
#include "platform/HmacSha256.hpp"

namespace NodeSession {

constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kIdBytes = 8;
using Id = std::array<uint8_t, kIdBytes>;

constexpr std::size_t kInitBytes = 100;  // "QHK1"
constexpr std::size_t kMac1At = 68;      // where an initiation's mac1 starts (and what it covers)
constexpr std::size_t kMac2At = 84;      // where its mac2 starts (and what it covers)
constexpr std::size_t kReplyBytes = 52;  // "QHK2"
constexpr std::size_t kCookieReplyBytes = 52;  // "QHC1"
// The session requests and answers, each a sealed record (NodeRecord).
constexpr std::size_t kTimsBytes = NodeRecord::sealedBytes(4 + 8);
constexpr std::size_t kStasBytes = NodeRecord::sealedBytes(4);
constexpr std::size_t kIfs3Bytes = NodeRecord::sealedBytes(4 + 16);
constexpr std::size_t kTimrPlainBytes = 36;  // NodeWire's plain "TIMR"
constexpr std::size_t kTimrBytes = NodeRecord::sealedBytes(kTimrPlainBytes);
// An answer's record counter: this bit, and the count of the request it answers.
constexpr uint64_t kAnswerCounter = uint64_t(1) << 63;

// The keys of one session, ready to tag (fixed size, copied freely without allocating).
struct Keys {
  NetNodeSign::Key toNode;  // host → node: audio and requests
  NetNodeSign::Key toHost;  // node → host: answers
  // The sealed records' keys (NodeRecord), one per direction, drawn apart from the tag keys so
  // that no key serves two primitives; their sid is the id's first 4 bytes.
  NodeRecord::Key sealToNode;
  NodeRecord::Key sealToHost;
  Id id{};                  // names the session (not secret)
  bool operator==(const Keys& o) const {
    return id == o.id && toNode == o.toNode && toHost == o.toHost && sealToNode == o.sealToNode &&
           sealToHost == o.sealToHost;
  }
};
// A session's keys from its two transport keys (the handshake's split) and its id.
Keys keysFrom(std::span<const uint8_t> toNode, std::span<const uint8_t> toHost, const Id& id);

// One side's statics: its own pair and the other side's public key.
struct Statics {
  NoiseProto::KeyPair own;
  NoiseProto::Key peer{};
};
// The statics of a pairing that kept none, for the host's side (host) or the node's; none when
// the derivation fails.
std::optional<Statics> derivedStatics(std::span<const uint8_t> longTerm, bool host);
// The statics a node keeps beside its key file ("<own private hex> <host public hex>"), and their
// text; none for anything else.
std::optional<Statics> parseStatics(std::string_view text);
std::string staticsText(const Statics& statics);

// This host process's run number and its next stamp (strictly rising; any thread). The stamp
// follows the wall clock in microseconds and never falls to or below raiseStamps' floor.
uint64_t hostRun();
uint64_t nextStamp();
void raiseStamps(uint64_t floor);
// Tests: the wall clock nextStamp reads (none: the system's), and a new process's stamps.
void setStampClockForTesting(std::function<uint64_t()> micros);
void resetStampsForTesting();

// ---- the handshake's messages ----

enum class Kind { none, init, reply, cookie };
// What a datagram is, by its magic and exact length (none for anything else).
Kind kindOf(std::span<const uint8_t> bytes);

// The key an initiation's mac1 is made under, for the node whose static public key is given
// (made once: checking a mac1 is then one HMAC and no allocation).
HmacSha256Key mac1Key(const NoiseProto::Key& nodePublic);
// Whether bytes (an initiation) carries the mac1 made under key.
bool mac1Holds(std::span<const uint8_t> bytes, const HmacSha256Key& key);
bool mac1Holds(std::span<const uint8_t> bytes, const NoiseProto::Key& nodePublic);

// The host's side of one handshake.
class Initiation {
 public:
  Initiation(std::span<const uint8_t> longTerm, const Statics& host, uint64_t run, uint64_t stamp);
  // Message 1 (mac2 zero); none when a primitive failed. Made once: later calls answer the same.
  std::optional<std::array<uint8_t, kInitBytes>> message();
  // The cookie in a node's cookie reply to message 1; none when the reply is not one, or not to
  // this message (its seal is bound to the message's mac1).
  std::optional<std::array<uint8_t, 16>> cookieFrom(std::span<const uint8_t> cookieReply) const;
  // Message 1 with its mac2 under a cookie (the one a reply brought, or one kept from an earlier
  // handshake with the node); and from a cookie reply to it at once (none as cookieFrom).
  std::optional<std::array<uint8_t, kInitBytes>> withMac2(const std::array<uint8_t, 16>& cookie) const;
  std::optional<std::array<uint8_t, kInitBytes>> withCookie(std::span<const uint8_t> cookieReply) const;
  // The session, from the node's message 2; none for anything else.
  std::optional<Keys> finish(std::span<const uint8_t> reply);

 private:
  std::unique_ptr<NoiseProto::Handshake> handshake_;
  std::optional<std::array<uint8_t, kInitBytes>> message_;
  uint64_t run_, stamp_;
  NoiseProto::Key nodePublic_{};
};

// The node's side, in two steps: an initiation read (mac1 is the caller's first check; reading
// costs its two Diffie-Hellmans), whose run and stamp the node weighs before it spends anything
// on an answer; then the answer: the session and message 2. None when the initiation does not
// read under LT and the statics, or a primitive failed.
struct Opening {
  NoiseProto::Handshake handshake;
  uint64_t run = 0;
  uint64_t stamp = 0;
};
std::optional<Opening> readOpening(std::span<const uint8_t> bytes, std::span<const uint8_t> longTerm,
                                   const Statics& node);
struct Accepted {
  Keys keys;
  uint64_t run = 0;
  uint64_t stamp = 0;
  std::array<uint8_t, kReplyBytes> reply{};
};
std::optional<Accepted> answerOpening(Opening& opening);
// Both steps at once.
std::optional<Accepted> accept(std::span<const uint8_t> bytes, std::span<const uint8_t> longTerm, const Statics& node);

// ---- session requests and answers ----

// The host's request counter: process-wide, from 1, raised by one for every session request to
// any node. Lock-free and allocation-free (the real-time senders take counts for "TIMS").
uint64_t nextCount();

// The requests, sealed under the session's host-to-node record key with count as the counter.
// With a cipher: allocation-free (the hub's time requests); without: the calling thread's own
// cipher, made on its first use (normal threads).
std::array<uint8_t, kTimsBytes> tims(uint64_t t0, uint64_t count, const Keys& keys, NodeRecord::Cipher& cipher);
std::array<uint8_t, kTimsBytes> tims(uint64_t t0, uint64_t count, const Keys& keys);
std::array<uint8_t, kStasBytes> stas(uint64_t count, const Keys& keys);
std::array<uint8_t, kIfs3Bytes> ifs3(std::span<const uint8_t, 16> challenge, uint64_t count, const Keys& keys);
// A session request as the node reads it: its count (the record's counter), and its t0 or
// challenge.
struct Request {
  uint64_t count = 0;
  uint64_t t0 = 0;                     // "TIMS"
  std::array<uint8_t, 16> challenge{};  // "IFS3"
};
// The request of the given kind ("TIMS", "STAS", "IFS3") in an opened record's plain bytes, with
// the record's counter; none for another kind or length.
std::optional<Request> readRequest(const char* kind, std::span<const uint8_t> plain, uint64_t counter);
// A request record opened under keys (on a copy: bytes stay as they are); none when it does not
// open or is not that kind. No replay window: the node's NodeSessions adds that.
std::optional<Request> openRequest(const char* kind, std::span<const uint8_t> bytes, const Keys& keys);

// An answer: the plain answer of len bytes at the start of buf (its four-byte kind first) sealed
// in place under the session's node-to-host record key for request count (buf must hold
// NodeRecord::sealedBytes(len)); its length, 0 when the seal failed. Allocation-free.
std::size_t sealAnswer(std::span<uint8_t> buf, std::size_t len, uint64_t count, const Keys& keys,
                       NodeRecord::Cipher& cipher);
// An answer record of kind opened in place for request count; the plain answer's length (at the
// record's start), none when it is another kind, answers another request or does not open.
std::optional<std::size_t> openAnswer(std::span<uint8_t> record, const char* kind, uint64_t count, const Keys& keys,
                                      NodeRecord::Cipher& cipher);
// The node's status answer to request count: "STAR" and the line, sealed; and the line the host
// reads from one (none as openAnswer). Normal threads.
std::string statusAnswer(std::string_view line, uint64_t count, const Keys& keys);
std::optional<std::string> openStatusAnswer(std::span<const uint8_t> reply, uint64_t count, const Keys& keys);
// The same for the interface map ("IFR3" and its JSON).
std::string mapAnswer(std::string_view json, uint64_t count, const Keys& keys);
std::optional<std::string> openMapAnswer(std::span<const uint8_t> reply, uint64_t count, const Keys& keys);
// A time reply for request count: the plain reply written and sealed into out (kTimrBytes);
// its length, 0 when the seal failed. Allocation-free.
std::size_t writeTimr(std::span<uint8_t> out, uint64_t t0, uint64_t recvUs, uint64_t sendUs, uint64_t playoutUs,
                      uint64_t count, const Keys& keys, NodeRecord::Cipher& cipher);
// The host's reading of a reply to its "TIMS" with t0 and count, opened in place: accepted only
// as an answer record for count that opens and echoes t0; a plain reply is unsignedOnKeyedStream.
// Allocation-free.
NodeWire::ReplyVerdict acceptTimeReply(std::span<uint8_t> bytes, uint64_t t0, uint64_t count, const Keys& keys,
                                       NodeRecord::Cipher& cipher, NodeWire::TimeReply* reply);
// The same with the calling thread's own cipher (normal threads).
NodeWire::ReplyVerdict acceptTimeReply(std::span<uint8_t> bytes, uint64_t t0, uint64_t count, const Keys& keys,
                                       NodeWire::TimeReply* reply);

// ---- the anti-replay window ----

// Which counts a session has taken: the newest, and a bitmap of the kWindowBits counts below it
// (RFC 6479's ring of words: moving the window clears whole words, no shifting). A count is taken
// once; one at or below newest − kWindowBits is refused. No clock, no idle reset: a session's
// counts only ever move forward. Fixed storage, no allocation.
class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 32;
  static constexpr uint64_t kWindowBits = (kWords - 1) * 64;  // 1984 counts below the newest

  // Whether count is new to this window; takes it when it is. Count 0 is never taken.
  bool take(uint64_t count);
  // Whether take(count) would take it (nothing changes).
  bool fresh(uint64_t count) const;
  uint64_t newest() const { return newest_; }

 private:
  std::array<uint64_t, kWords> bits_{};
  uint64_t newest_ = 0;
};

}  // namespace NodeSession
