#pragma once
// NodeSessions: a keyed node's side of the host sessions (NodeSession.hpp describes the
// handshake and the session wire). It answers the host's initiation with a fresh Nn, installs a
// session only when the host's confirmation proves the long-term key over that Nn, and checks
// every session datagram: audio under the session's host-to-node key, requests under the same key
// and through the session's replay window (a count is taken once; no clock, no idle reset).
// Answers are tagged with the key of the session the request came under.
//
// It keeps the newest session and the one before it (a host that made a new one still sends
// under the old one until the new one's acknowledgement reaches it), at most kPendingHandshakes
// initiations awaiting their confirmation (a new one takes the oldest one's place), and the first
// 8 bytes of the last kAnsweredNh initiators' Nh, so a replayed initiation is never answered
// twice in a run. Owned by the receive thread; fixed storage, no allocation.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "nodes/NetNodeSign.hpp"
#include "nodes/NodeSession.hpp"

class NodeSessions {
 public:
  explicit NodeSessions(std::span<const uint8_t> longTerm);
  // False when the handshake key could not be made (nothing verifies then).
  bool ready() const { return hk_.has_value(); }

  // An initiation ("QHI1") whose mac verifies and whose Nh this run never answered: its Nh. Marks
  // the Nh answered. None for anything else (nothing changes).
  std::optional<NodeSession::Nonce> checkInit(std::span<const uint8_t> bytes);
  // Draws Nn for an initiation checkInit took, keeps the pending handshake and writes the
  // response ("QHR1") into out (kPairBytes). False when the random generator failed.
  bool respond(const NodeSession::Nonce& nh, std::span<uint8_t> out);
  // A confirmation ("QHC1") that matches a pending handshake and whose mac verifies: installs the
  // session (the newest before it becomes the previous one), forgets the pending handshake and
  // writes the acknowledgement ("QHA1") into out. False for anything else.
  bool confirm(std::span<const uint8_t> bytes, std::span<uint8_t> out);

  // Whether an audio packet's tag verifies under a session's host-to-node key.
  bool verifyAudio(std::span<const uint8_t> bytes) const;

  // A session request checked: tag, then the session's window.
  enum class Check { taken, badTag, replayed };
  struct Taken {
    NodeSession::Request request;
    const NodeSession::Keys* keys = nullptr;  // valid until the next confirm()
  };
  Check takeTims(std::span<const uint8_t> bytes, Taken* out) { return take(bytes, &NodeSession::openTims, out); }
  Check takeStas(std::span<const uint8_t> bytes, Taken* out) { return take(bytes, &NodeSession::openStas, out); }
  Check takeIfs3(std::span<const uint8_t> bytes, Taken* out) { return take(bytes, &NodeSession::openIfs3, out); }

  // Installs a session's keys as a confirmation does (confirm, and tests that start from a
  // session).
  void install(const NodeSession::Keys& keys);

  // Sessions installed so far in this run.
  int64_t installed() const { return installed_; }

 private:
  using Opener = std::optional<NodeSession::Request> (*)(std::span<const uint8_t>, const NetNodeSign::Key&);
  Check take(std::span<const uint8_t> bytes, Opener open, Taken* out);

  struct Session {
    bool used = false;
    NodeSession::Keys keys;
    NodeSession::ReplayWindow window;
  };
  struct Pending {
    bool used = false;
    uint64_t order = 0;
    NodeSession::Nonce nh{}, nn{};
  };

  std::array<uint8_t, 64> longTerm_{};
  std::size_t longTermBytes_ = 0;
  std::optional<NetNodeSign::Key> hk_;
  std::array<Session, 2> sessions_{};  // [0] the newest, [1] the one before
  std::array<Pending, NodeSession::kPendingHandshakes> pending_{};
  uint64_t pendingOrder_ = 0;
  std::array<std::array<uint8_t, 8>, NodeSession::kAnsweredNh> answered_{};
  std::size_t answeredNext_ = 0, answeredHeld_ = 0;
  int64_t installed_ = 0;
};
