#pragma once
// NodeReceiver: what the node does with each datagram that reaches its audio port, without the
// socket: audio packets ("TWKN", "TWK2", "TWK3") into the deadline buffer, time-sync requests
// ("TIMQ", "TIMS") into a "TIMR" reply, "STAT" and its signed form "STAS" into the status line.
//
// A keyed node takes only signed packets and "TIMS" whose tag verifies under its signing key
// (anything else counts in rej_auth), refuses signed timed packets whose playout time is more
// than 2 s from its clock (rej_stale: the defence against a replayed packet) and signs its
// replies. A signed request ("TIMS", "STAS", "IFS3") counts as tagged, and so spends the host's
// share of answers, only when its count is fresh (RequestFreshness, one per request form under
// the session key): a replay is refused before it is charged. "STAT" and "IFS2" stay answered
// from the open share, for older hosts. Audio handling: the wire sequence is unwrapped into a stream-wide packet number; a
// restart flag begins a new stream; so does a packet far from the ones before it (by number, or re-timed
// after a silence), whose start says that the silence before it was a hole; duplicates of packets already held are counted and
// dropped; a packet that arrives after later ones fills its hole (marked healed); one whose
// frames have already played is counted late and dropped; timed packets steer the playout
// timeline. A deterministic loss pattern (tests) drops the first arrival of every Nth packet.
// Owned by the receive thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "nodeprog/DeadlineBuffer.hpp"
#include "nodeprog/NodeStatus.hpp"
#include "nodeprog/PlayoutTimeline.hpp"
#include "nodeprog/RequestFreshness.hpp"
#include "platform/HostClock.hpp"
#include "nodes/NetNodeSign.hpp"

class NodeReceiver {
 public:
  static constexpr double kStaleUs = 2'000'000;

  struct Config {
    std::optional<NetNodeSign::Key> signingKey;  // a keyed node's key (the session key with sig=2)
    uint64_t playoutDelayUs = 40000;             // answered in every "TIMR"
    int dropEvery = 0;                           // > 0: drop the first arrival of every Nth packet
  };

  enum class Kind { audio, timeRequest, status, unknown };
  static constexpr std::size_t kStasBytes = 20;
  // What a datagram is, by its first four bytes.
  static Kind classify(std::span<const uint8_t> bytes);

  NodeReceiver(Config config, DeadlineBuffer& buffer, NodeStatus& status);

  enum class AudioVerdict { taken, malformed, refusedAuth, refusedStale, duplicate, late, dropped };
  // One audio datagram received at node time nowUs.
  AudioVerdict onAudio(std::span<const uint8_t> bytes, double nowUs);

  // The reply to a time-sync request received at node time recvUs; sendUs is read when the
  // reply is built (just before it leaves). Writes into out (44 bytes room) and returns the
  // length; none when the request is malformed or refused.
  template <typename Clock>
  std::optional<std::size_t> onTimeRequest(std::span<const uint8_t> bytes, double recvUs, Clock&& sendClock,
                                           std::span<uint8_t> out) {
    auto r = timeRequest(bytes, HostClock::now());
    if (!r) return std::nullopt;
    return writeReply(r->t0Us, recvUs, double(sendClock()), out);
  }

  // A time-sync request checked before it is answered: its t0, and whether its tag verified
  // under the node's key (a keyed node answers only those). None when malformed or refused.
  struct TimeAsk {
    uint64_t t0Us = 0;
    bool tagged = false;
  };
  std::optional<TimeAsk> timeRequest(std::span<const uint8_t> bytes, uint64_t nowNs);
  // A status request checked before it is answered: "STAT" untagged, "STAS" tagged when its tag
  // verified and its count is fresh. None for a "STAS" that fails (a bad tag counts in rej_auth).
  // An unkeyed node answers "STAS" as it answers "STAT".
  struct StatusAsk {
    bool tagged = false;
  };
  std::optional<StatusAsk> statusRequest(std::span<const uint8_t> bytes, uint64_t nowNs);
  // An interface-map query checked the same way: its challenge, and whether it was a fresh "IFS3"
  // whose tag verified. None for a malformed query or a failed "IFS3".
  struct InterfaceAsk {
    std::array<uint8_t, 16> challenge{};
    bool tagged = false;
  };
  std::optional<InterfaceAsk> interfaceRequest(std::span<const uint8_t> bytes, uint64_t nowNs);
  // The reply to a checked request (see onTimeRequest).
  std::size_t answerTime(const TimeAsk& ask, double recvUs, double sendUs, std::span<uint8_t> out) {
    return writeReply(ask.t0Us, recvUs, sendUs, out);
  }

  // A new signing key (the host paired the node afresh while it ran).
  void setSigningKey(const NetNodeSign::Key& key) {
    config_.signingKey = key;
    timeFresh_.reset();
    statusFresh_.reset();
    interfaceFresh_.reset();
  }

  const PlayoutTimeline& timeline() const { return timeline_; }
  int64_t newestExt() const { return newest_; }

 private:
  std::size_t writeReply(uint64_t t0, double recvUs, double sendUs, std::span<uint8_t> out);
  void beginStream(int64_t ext, bool afterHole = false);
  // Whether timed packet ext, due at playoutUs and come at nowUs, re-times the stream after a
  // silence: it is due later than the frames before it put it, and all of those are due already
  // (the host skipped audio it could not time without numbering it).
  bool retimedAfterSilence(int64_t ext, double playoutUs, double nowUs) const;

  Config config_;
  DeadlineBuffer& buffer_;
  NodeStatus& status_;
  PlayoutTimeline timeline_;
  int64_t newest_ = -1;       // newest packet number held
  uint32_t newestSeq_ = 0;    // its wire sequence number
  int64_t streamStart_ = -1;  // first packet number of the current stream
  DeadlineBuffer::Packet scratch_;
  RequestFreshness timeFresh_, statusFresh_, interfaceFresh_;
};
