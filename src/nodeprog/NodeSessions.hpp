#pragma once
// NodeSessions: a keyed node's side of the host sessions (nodes/trust/Session.hpp describes the
// handshake and the session wire). It reads an initiation only when its mac1 holds (checked
// before anything costly) and it was not answered before (the mac1s of the initiations it
// answered are kept: the same opening heard again costs one HMAC and is answered with nothing).
// It reads the initiation under the pairing key and the statics, weighs its stamp, and only then
// writes the answer. Every session datagram is a sealed record (audio, the window stream, the
// time, status and interface requests), opened under the host-to-node record key of the session
// it names and taken through the session's replay window (a count is taken once, and only once its
// record opened; no clock, no idle reset). Answers are sealed under the key of the session the
// request came under.
//
// An answered initiation proves nothing of its sender being there now (a recording of the wire
// replays it): its session waits aside, and displaces nothing, until a record opens under it,
// which only the host that made the initiation can seal. That proof makes it the newest session
// (the one before stays only when it is of the same host run), and its stamp the newest taken:
// a later stamp is fresh, an older or equal one stale. A stale initiation is answered only while
// the node is not under load (a host whose stamps went back, having lost its floor, still gets
// its session; a recording of old ones costs nothing while the node is busy), so neither a
// replay, nor a stamp from the future, nor a host's clock set back keeps the host's session away.
//
// Under load (the caller says when: its handshake allowance running low), an initiation whose
// mac2 does not hold for the address it came from is answered with a cookie reply only
// (NodeSessionCookie), before any Diffie-Hellman: initiations captured earlier and replayed from
// anywhere then cost the node two HMACs and a seal, never a handshake.
//
// Owned by the receive thread. The session checks are allocation-free; the handshake is not
// (libcrypto).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/SessionCookie.hpp"

class NodeSessions {
 public:
  // statics: the node's pair and its host's public key as its pairing kept them; none: the
  // statics derived from the pairing key (a pairing that kept none).
  explicit NodeSessions(std::span<const uint8_t> longTerm,
                        const std::optional<NodeSession::Statics>& statics = std::nullopt);
  // False when the statics could not be made (nothing verifies then).
  bool ready() const { return statics_.has_value(); }

  // The cheap first check of an initiation ("QHK1"): its mac1 under this node's static key.
  bool mac1Holds(std::span<const uint8_t> bytes) const;
  // Where an initiation came from, when, and whether the node is under load.
  struct Source {
    uint32_t ipv4 = 0;
    uint64_t nowNs = 0;  // a monotonic clock
    bool underLoad = false;
  };
  // The second check of an initiation whose mac1 holds: under load, one whose mac2 does not hold
  // for its source is answered only with a cookie reply (written into out, kCookieReplyBytes, by
  // writeCookie; false when it could not be made).
  bool needsCookie(std::span<const uint8_t> bytes, const Source& from);
  bool writeCookie(std::span<const uint8_t> bytes, const Source& from, std::span<uint8_t> out);

  // Whether an initiation whose mac1 holds was answered before (it is then answered with nothing,
  // not even a cookie reply).
  bool answeredBefore(std::span<const uint8_t> bytes) const;
  // An initiation whose mac1 holds, read: when it reads, was not answered before, and its stamp is
  // fresh (or the node is not under load), its session waits for its proof and the answer
  // ("QHK2") is written into out (kReplyBytes). What happened:
  enum class Accept { answered, forged, replayed };
  Accept accept(std::span<const uint8_t> bytes, std::span<uint8_t> out, bool underLoad = false);

  // A session request checked: tag, then the session's window.
  enum class Check { taken, badTag, replayed };
  // A sealed record from the host (NodeRecord) opened in place under the session it names and
  // taken into its window; *plainBytes is then the plain datagram's length (at the record's
  // start). A record that does not open is a bad tag (its bytes are then garbage); one whose
  // counter the window holds is a replay, refused before it is opened. Allocation-free.
  Check openRecord(std::span<uint8_t> record, std::size_t* plainBytes);
  struct Taken {
    NodeSession::Request request;
    const NodeSession::Keys* keys = nullptr;  // valid until the next accept()
  };
  // A session request (a sealed record of that kind) opened on a copy and taken as a record is.
  Check takeTims(std::span<const uint8_t> bytes, Taken* out) { return take(bytes, "TIMS", out); }
  Check takeStas(std::span<const uint8_t> bytes, Taken* out) { return take(bytes, "STAS", out); }
  Check takeIfs3(std::span<const uint8_t> bytes, Taken* out) { return take(bytes, "IFS3", out); }
  // An answer sealed in place under the session keys came from, for request count (the plain
  // answer of len bytes at buf's start; buf holds its sealed length); its length, 0 when the seal
  // failed. Allocation-free.
  std::size_t sealAnswer(std::span<uint8_t> buf, std::size_t len, uint64_t count, const NodeSession::Keys& keys) {
    return NodeSession::sealAnswer(buf, len, count, keys, cipher_);
  }

  // Installs a session's keys of host run `run` as a handshake does (accept, and tests that start
  // from a session): a session of another run goes.
  void install(const NodeSession::Keys& keys, uint64_t run = 0);

  // The newest session's node-to-host record key (the return audio's); none before the first.
  std::optional<NodeRecord::Key> newestSealToHost() const {
    return sessions_[0].used ? std::optional<NodeRecord::Key>(sessions_[0].keys.sealToHost) : std::nullopt;
  }

  // Sessions installed so far in this run (proven, or installed by a test).
  int64_t installed() const { return installed_; }
  // Whether a session was proven since the last call (the caller then publishes the newest
  // session's keys and forgets what replays spent of its allowances).
  bool takeProven() { return std::exchange(proven_, false); }
  // The node's static public key (what a host's mac1 is made under).
  const NoiseProto::Key& publicKey() const { return statics_->own.publicKey; }

 private:
  Check take(std::span<const uint8_t> bytes, const char* kind, Taken* out);

  struct Session {
    bool used = false;
    uint64_t run = 0;
    uint64_t stamp = 0;
    NodeSession::Keys keys;
    NodeSession::ReplayWindow window;
  };
  // The session a record names (by its sid): a proven one first, then one waiting for its proof;
  // none when no session holds that sid.
  Session* named(const NodeRecord::Sid& sid);
  // Makes the waiting session (an element of waiting_) the newest, as its first record proved it.
  void prove(Session& waiting);
  // Keeps an answered initiation's mac1 and its session, waiting for its proof.
  void await(std::span<const uint8_t> bytes, const NodeSession::Accepted& accepted);
  // Whether an initiation of run with stamp is fresh: newer than the newest proven stamp.
  bool fresh(uint64_t stamp) const { return !provenStamp_ || stamp > *provenStamp_; }

  static constexpr std::size_t kWaiting = 4;
  static constexpr std::size_t kAnsweredKept = 64;

  std::array<uint8_t, 64> longTerm_{};
  std::size_t longTermBytes_ = 0;
  std::optional<NodeSession::Statics> statics_;
  HmacSha256Key mac1Key_;
  std::optional<NodeSession::CookieMaker> cookies_;
  std::array<Session, 2> sessions_{};  // [0] the newest, [1] the one before (same run)
  std::array<Session, kWaiting> waiting_{};  // answered, not yet proven
  std::size_t waitingNext_ = 0;
  std::array<std::array<uint8_t, NodeSession::kMacBytes>, kAnsweredKept> answered_{};
  std::size_t answeredNext_ = 0;
  std::size_t answeredCount_ = 0;
  // The newest stamp answered of each host run heard lately (the one heard longest ago goes).
  struct RunStamp {
    bool used = false;
    uint64_t run = 0;
    uint64_t stamp = 0;
    std::size_t at = 0;  // answeredCount_ when last raised
  };
  const RunStamp* answeredOf(uint64_t run) const;
  std::array<RunStamp, 16> answeredRuns_{};
  NodeRecord::Cipher cipher_;
  std::optional<uint64_t> provenStamp_;
  int64_t installed_ = 0;
  bool proven_ = false;
};
