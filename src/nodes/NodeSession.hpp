#pragma once
// NodeSession: the session between one run of the host and one run of a keyed node.
//
// Both sides hold the node's long-term key LT (its key file). Nothing signed under LT alone is
// ever acted on as a request or an answer: every run of the host and every run of the node agree
// on a session first, in a handshake where both contribute a fresh random value and each proves
// LT over the other's value before the other acts (the pattern of the Noise framework's
// pre-shared-key handshakes and WireGuard's, without the Diffie-Hellman part: the long-term key
// is a shared secret). All integers are little-endian; "mac16" is the first 16 bytes of
// HMAC-SHA256; HKDF is HKDF-SHA256 (RFC 5869).
//
//   hk = HKDF(ikm = LT, salt = none, info = "quillary node handshake 1")          32 bytes
//
//   1. host → node  "QHI1" | Nh (16) | mac16(hk, bytes 0..19)                       36 bytes
//   2. node → host  "QHR1" | Nh | Nn (16) | mac16(hk, bytes 0..35)                  52 bytes
//   3. host → node  "QHC1" | Nh | Nn | mac16(hk, bytes 0..35)                       52 bytes
//   4. node → host  "QHA1" | Nh | Nn | mac16(toHost, bytes 0..35)                   52 bytes
//
//   toNode | toHost | id = HKDF(ikm = LT, salt = Nh | Nn, info = "quillary node session 1")
//                                                                    32 + 32 + 8 bytes
//
// Nh is drawn fresh by the host for every handshake, Nn by the node for every initiation it
// answers. Message 2 proves to the host that the node holds LT now (it covers the Nh just drawn);
// message 3 proves to the node that the host holds LT now (it covers the Nn just drawn); only then
// does the node install the session, and only after message 4 (under the new session's own key)
// does the host use it. A replayed initiation (1) gets a fresh Nn and goes no further; a replayed
// confirmation (3) names an Nn no pending handshake holds. The node answers an initiation once per
// Nh (it remembers the last kAnsweredNh it answered in this run), so replays cost it nothing, and
// from a handshake allowance of its own, so forged plain requests cannot crowd the host out.
// Residual: initiations captured in earlier runs of the node can each be answered once per node
// run, and as many as kPendingHandshakes of them at once can push a genuine pending handshake out;
// the host then simply tries again.
//
// Session traffic (the node takes these only under a session it installed):
//   audio "TWK2"/"TWK3"   tagged under toNode (layout unchanged)
//   "TIMS" host → node    "TIMS" | t0 (8) | count (8) | tag8(toNode, 0..19)        28 bytes
//   "TIMR" node → host    the 44-byte signed reply, tagged under toHost; it echoes t0
//   "STAS" host → node    "STAS" | count (8) | tag8(toNode, 0..11)                 20 bytes
//          node → host    the status line + " stag=" + 16 hex digits of
//                         tag8(toHost, "STAR" | count | the line before " stag=")
//   "IFS3" host → node    "IFS3" | challenge (16) | count (8) | tag8(toNode, 0..27) 36 bytes
//          node → host    the interface map with "smac": hex of
//                         HMAC-SHA256(toHost, "IFR3" | count | challenge | eth | "|" | wlan)
// count is the host's request counter: one process-wide counter per host run, starting at 1 and
// raised by every signed request to any node, so counts never repeat within a session (a session
// never outlives its host run). The node takes a count once per session, through a sliding window
// of the last kWindowBits counts (ReplayWindow, the RFC 6479 kind): no clock, no idle reset. A
// reply is bound to its request (t0, count or challenge) and to the session (its key), so an
// answer from another run, or to another request, never verifies.
//
// The node keeps its newest session and the one before it (a host that re-keys sends under the
// old keys until its message 4 comes back); a session of an earlier run of either side never
// verifies. Everything here is allocation-free (HKDF included); the keys are still made on normal
// threads (the probe's, the node's receive thread) and handed to the real-time threads ready.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nodes/NetNodeSign.hpp"

namespace NodeSession {

constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kIdBytes = 8;
using Nonce = std::array<uint8_t, kNonceBytes>;
using Id = std::array<uint8_t, kIdBytes>;

constexpr std::size_t kInitBytes = 4 + kNonceBytes + kMacBytes;                 // 36
constexpr std::size_t kPairBytes = 4 + 2 * kNonceBytes + kMacBytes;             // 52: QHR1, QHC1, QHA1
constexpr std::size_t kTimsBytes = 28;
constexpr std::size_t kStasBytes = 20;
constexpr std::size_t kIfs3Bytes = 36;
// The status line's tag: " stag=" and 16 hex digits.
constexpr char kStatusTagKey[] = " stag=";
constexpr std::size_t kStatusTagChars = 6 + 16;

constexpr int kPendingHandshakes = 8;
constexpr int kAnsweredNh = 256;

// The keys of one session, ready to tag (fixed size, copied freely without allocating).
struct Keys {
  NetNodeSign::Key toNode;  // host → node: audio and requests
  NetNodeSign::Key toHost;  // node → host: answers
  Id id{};                  // names the session (not secret)
  bool operator==(const Keys& o) const { return id == o.id && toNode == o.toNode && toHost == o.toHost; }
};

// hk for a long-term key; none when HKDF fails.
std::optional<NetNodeSign::Key> handshakeKey(std::span<const uint8_t> longTerm);
// The session keys of (Nh, Nn) under a long-term key; none when HKDF fails.
std::optional<Keys> deriveKeys(std::span<const uint8_t> longTerm, const Nonce& nh, const Nonce& nn);

// ---- the handshake's messages ----

enum class Kind { none, init, response, confirm, ack };
// What a datagram is, by its magic and exact length (none for anything else).
Kind kindOf(std::span<const uint8_t> bytes);

std::array<uint8_t, kInitBytes> init(const Nonce& nh, const NetNodeSign::Key& hk);
std::array<uint8_t, kPairBytes> response(const Nonce& nh, const Nonce& nn, const NetNodeSign::Key& hk);
std::array<uint8_t, kPairBytes> confirm(const Nonce& nh, const Nonce& nn, const NetNodeSign::Key& hk);
std::array<uint8_t, kPairBytes> ack(const Nonce& nh, const Nonce& nn, const NetNodeSign::Key& toHost);

// The nonces of a message whose mac verifies under key (hk, or toHost for an ack); none for a
// message of another kind, length or mac. (Nn is zero for an init.)
struct Nonces {
  Nonce nh{};
  Nonce nn{};
};
std::optional<Nonces> open(std::span<const uint8_t> bytes, Kind kind, const NetNodeSign::Key& key);

// ---- session requests and answers ----

// The host's request counter: process-wide, from 1, raised by one for every session request to
// any node. Lock-free and allocation-free (the real-time senders take counts for "TIMS").
uint64_t nextCount();

std::array<uint8_t, kTimsBytes> tims(uint64_t t0, uint64_t count, const NetNodeSign::Key& toNode);
std::array<uint8_t, kStasBytes> stas(uint64_t count, const NetNodeSign::Key& toNode);
std::array<uint8_t, kIfs3Bytes> ifs3(std::span<const uint8_t, 16> challenge, uint64_t count,
                                     const NetNodeSign::Key& toNode);
// A session request as the node reads it: its count (and t0 or challenge) when the tag verifies
// under toNode. None for another form or a bad tag.
struct Request {
  uint64_t count = 0;
  uint64_t t0 = 0;                     // "TIMS"
  std::array<uint8_t, 16> challenge{};  // "IFS3"
};
std::optional<Request> openTims(std::span<const uint8_t> bytes, const NetNodeSign::Key& toNode);
std::optional<Request> openStas(std::span<const uint8_t> bytes, const NetNodeSign::Key& toNode);
std::optional<Request> openIfs3(std::span<const uint8_t> bytes, const NetNodeSign::Key& toNode);

// The status tag of line for request count (16 lower-case hex digits), and the line with it.
std::array<char, 16> statusTag(uint64_t count, std::span<const uint8_t> line, const NetNodeSign::Key& toHost);
// The line without its " stag=" when the tag is there, last, and right for count; else none.
std::optional<std::span<const uint8_t>> openStatusLine(std::span<const uint8_t> reply, uint64_t count,
                                                       const NetNodeSign::Key& toHost);
// The interface map's session mac (64 hex digits) over the reply's fields.
std::array<char, 64> mapMac(uint64_t count, std::span<const uint8_t, 16> challenge, std::span<const uint8_t> eth,
                            std::span<const uint8_t> wlan, const NetNodeSign::Key& toHost);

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
