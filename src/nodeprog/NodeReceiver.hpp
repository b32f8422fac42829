#pragma once
// NodeReceiver: what the node does with each datagram that reaches its audio port, without the
// socket: audio packets ("TWKN", "TWK2", "TWK3") into the deadline buffer, time-sync requests
// ("TIMQ", "TIMS") into a "TIMR" reply, "STAT" and its signed form "STAS" into the status line.
//
// A keyed node (one that holds a long-term key) takes audio only under a session a host agreed
// with it (NodeSessions; rej_auth counts the audio packets refused for a missing or bad tag),
// refuses signed timed packets whose playout time is more than 2 s from its clock (rej_stale)
// and tags its answers under the session the request came under. A session request ("TIMS",
// "STAS", "IFS3") counts as tagged, and so spends the host's share of answers, only when its tag
// verifies under a session and the session's replay window takes its count: a replay is refused
// before it is charged. A request with a bad tag, or an unsigned time request to a keyed node,
// counts in rej_req (never in rej_auth, which is the audio's). "STAT" and "IFS2" stay answered
// from the open share, for tools and unkeyed hosts. Audio handling: the wire sequence is unwrapped into a stream-wide packet number; a
// restart flag begins a new stream; so does a packet far from the ones before it (by number, or re-timed
// after a silence), whose start says that the silence before it was a hole; duplicates of packets already held are counted and
// dropped; a packet that arrives after later ones fills its hole (marked healed); one whose
// frames the output has passed, and (timed) whose deadline is past, is counted late and kept
// aside (the output comes back to it only when a margin step moves it back over frames it
// passed); timed packets steer the playout
// timeline. A deterministic loss pattern (tests) drops the first arrival of every Nth packet.
// Owned by the receive thread.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nodeprog/DeadlineBuffer.hpp"
#include "nodeprog/NodeStatus.hpp"
#include "nodeprog/NodeSessions.hpp"
#include "nodeprog/PlayoutTimeline.hpp"
#include "platform/HostClock.hpp"
#include "nodes/trust/Sign.hpp"

class NodeReceiver {
 public:
  static constexpr double kStaleUs = 2'000'000;
  // A wait between packets is kept this long after it ended, then forgotten; shorter ones than
  // kHeldLeastUs are the stream's own pace and the link's jitter.
  static constexpr double kHeldKeptUs = 10'000'000;
  static constexpr double kHeldLeastUs = 20'000;

  struct Config {
    std::optional<std::vector<uint8_t>> longTermKey;  // a keyed node's key (its key file's bytes)
    // Its statics as its pairing kept them (none: derived from the key).
    std::optional<NodeSession::Statics> statics;
    uint64_t playoutDelayUs = 40000;             // answered in every "TIMR"
    int dropEvery = 0;                           // > 0: drop the first arrival of every Nth packet
  };

  enum class Kind { audio, timeRequest, status, handshake, unknown };
  static constexpr std::size_t kStasBytes = NodeSession::kStasBytes;
  // What a datagram is, by its first four bytes.
  static Kind classify(std::span<const uint8_t> bytes);

  NodeReceiver(Config config, DeadlineBuffer& buffer, NodeStatus& status);

  enum class AudioVerdict { taken, malformed, refusedAuth, refusedStale, duplicate, late, dropped };
  // One audio datagram received at node time nowUs. A keyed node opens its record in place (the
  // bytes are then the plain packet, or garbage when it did not open); a record whose counter
  // the session took already (a healing copy of a packet that came, or a replay) is a duplicate.
  AudioVerdict onAudio(std::span<uint8_t> bytes, double nowUs);

  // The reply to a time-sync request received at node time recvUs; sendUs is read when the
  // reply is built (just before it leaves). Writes into out (44 bytes room) and returns the
  // length; none when the request is malformed or refused.
  template <typename Clock>
  std::optional<std::size_t> onTimeRequest(std::span<const uint8_t> bytes, double recvUs, Clock&& sendClock,
                                           std::span<uint8_t> out) {
    auto r = timeRequest(bytes);
    if (!r) return std::nullopt;
    return answerTime(*r, recvUs, double(sendClock()), out);
  }

  // A time-sync request checked before it is answered: its t0, and the session it came under (a
  // keyed node answers only session requests). None when malformed or refused.
  struct TimeAsk {
    uint64_t t0Us = 0;
    bool tagged = false;
    uint64_t count = 0;
    const NodeSession::Keys* session = nullptr;  // valid until the next handshake datagram
  };
  std::optional<TimeAsk> timeRequest(std::span<const uint8_t> bytes);
  // A status request checked before it is answered: "STAT" untagged, "STAS" tagged when a
  // session took it (its count and session, for the answer's tag). None for a "STAS" that fails
  // (a bad tag counts in rej_req). An unkeyed node answers "STAS" as it answers "STAT".
  struct StatusAsk {
    bool tagged = false;
    uint64_t count = 0;
    const NodeSession::Keys* session = nullptr;
  };
  std::optional<StatusAsk> statusRequest(std::span<const uint8_t> bytes);
  // The answer to a checked status request: the line, or on a session request the line sealed
  // as the session's answer to its count.
  std::string statusAnswer(const StatusAsk& ask) const;
  // An interface-map query checked the same way: its challenge, and on a session "IFS3" its
  // count and session. None for a malformed query or a failed "IFS3".
  struct InterfaceAsk {
    std::array<uint8_t, 16> challenge{};
    bool tagged = false;
    uint64_t count = 0;
    const NodeSession::Keys* session = nullptr;
  };
  std::optional<InterfaceAsk> interfaceRequest(std::span<const uint8_t> bytes);
  // The reply to a checked request (see onTimeRequest).
  std::size_t answerTime(const TimeAsk& ask, double recvUs, double sendUs, std::span<uint8_t> out);

  // The handshake's initiation ("QHK1") of a keyed node: the answer written into out
  // (NodeSession::kReplyBytes), its length, 0 for none. Its mac1 is checked first (one HMAC), then
  // whether it was answered before (a replay: nothing, at no cost); mayAnswer (the caller's
  // allowance, which bounds the Diffie-Hellman work) is asked only for an initiation that passed
  // those, before anything costly, and its session waits for its proof (NodeSessions).
  // Under load, one whose mac2 does not hold for its source gets only the cookie reply (its
  // length), when mayCookie (the caller's allowance for those) lets it.
  template <typename Allow, typename AllowCookie>
  std::size_t onHandshake(std::span<const uint8_t> bytes, const NodeSessions::Source& from, Allow&& mayAnswer,
                          AllowCookie&& mayCookie, std::span<uint8_t> out) {
    if (!sessions_ || NodeSession::kindOf(bytes) != NodeSession::Kind::init) return 0;
    if (!sessions_->mac1Holds(bytes)) {
      status_.rejReq.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    if (sessions_->answeredBefore(bytes)) return 0;
    if (sessions_->needsCookie(bytes, from))
      return mayCookie() && sessions_->writeCookie(bytes, from, out) ? NodeSession::kCookieReplyBytes : 0;
    if (!mayAnswer()) return 0;
    switch (sessions_->accept(bytes, out, from.underLoad)) {
      case NodeSessions::Accept::answered:
        status_.sessions.fetch_add(1, std::memory_order_relaxed);
        return NodeSession::kReplyBytes;
      case NodeSessions::Accept::forged:
        status_.rejReq.fetch_add(1, std::memory_order_relaxed);
        return 0;
      case NodeSessions::Accept::replayed:
        return 0;
    }
    return 0;
  }

  // A new long-term key (the host paired the node afresh while it ran): every session ends.
  void setLongTermKey(std::span<const uint8_t> key,
                      const std::optional<NodeSession::Statics>& statics = std::nullopt) {
    sessions_.emplace(key, statics);
    publishReturnSeal();
  }
  bool keyed() const { return sessions_.has_value(); }
  // Whether a host proved a session since the last call (its first record opened under it): the
  // newest session's keys are published for the return audio, and the caller forgets what replays
  // spent of its handshake allowance. Allocation-free.
  bool takeProven() {
    if (!sessions_ || !sessions_->takeProven()) return false;
    publishReturnSeal();
    return true;
  }
  // What the node's return audio is sealed under (any thread): whether the node is keyed, and
  // the newest session's node-to-host record key (none before a host agreed one: a keyed node
  // then sends no return audio at all).
  struct ReturnSeal {
    bool keyed = false;
    std::optional<NodeRecord::Key> key;
  };
  ReturnSeal returnSeal() const {
    std::lock_guard lock(returnSealMutex_);
    return returnSeal_;
  }
  // The sessions (tests); none on an unkeyed node.
  NodeSessions* sessions() { return sessions_ ? &*sessions_ : nullptr; }

  const PlayoutTimeline& timeline() const { return timeline_; }
  int64_t newestExt() const { return newest_; }

 private:
  void beginStream(int64_t ext, bool afterHole = false);
  // Whether a session request was taken; a bad tag counts in rej_req.
  bool tookRequest(NodeSessions::Check check);
  // Whether timed packet ext, due at playoutUs and come at nowUs, re-times the stream after a
  // silence: it is due later than the frames before it put it, and all of those are due already
  // (the host skipped audio it could not time without numbering it). Not when the packet just
  // before it came late: then the link held the stream back and the margin stepped up.
  bool retimedAfterSilence(int64_t ext, double playoutUs, double nowUs) const;
  // An audio packet of the stream come at nowUs (sameStream: no new stream began at it): the
  // wait since the one before it is what the link held back, kept as "held_ms" while it is the
  // longest of the last kHeldKeptUs.
  void noteArrival(double nowUs, bool sameStream);
  // The steps of onAudio, in the order they run.
  // Opens a keyed node's record and reads the packet; none (with the verdict) when it is
  // refused, replayed or malformed, or names a playout time far from now.
  std::optional<NodeWire::AudioPacketView> openAudio(std::span<uint8_t> bytes, double nowUs, AudioVerdict& verdict);
  // The packet's number along the stream (starting a stream where it begins one); none (with the
  // verdict) for one from before this stream or taken by the simulated loss.
  std::optional<int64_t> placeInStream(const NodeWire::AudioPacketView& view, double nowUs, AudioVerdict& verdict);
  bool simulatedLoss(uint32_t sequence) const;
  // A packet (or half) already held, or come too late to play: the verdict (a late one is kept
  // aside all the same); none for one to keep.
  std::optional<AudioVerdict> refuseHeldOrLate(const NodeWire::AudioPacketView& view, int64_t ext, double nowUs);
  // A packet newer than any held moves the stream on: the gap before it, the timeline, newest.
  void advanceNewest(const NodeWire::AudioPacketView& view, int64_t ext);
  // Writes the packet's audio (or a half's) into the buffer as packet ext; true once the packet
  // is whole there.
  bool keep(const NodeWire::AudioPacketView& view, int64_t ext, bool healed);

  Config config_;
  DeadlineBuffer& buffer_;
  NodeStatus& status_;
  PlayoutTimeline timeline_;
  int64_t newest_ = -1;       // newest packet number held
  uint32_t newestSeq_ = 0;    // its wire sequence number
  int64_t streamStart_ = -1;  // first packet number of the current stream
  double lastArrivalUs_ = -1;  // when the stream's latest packet came
  double heldUs_ = 0;          // the longest wait between its packets kept (see noteArrival)
  double heldEndUs_ = 0;       // when that wait ended
  int64_t lateExt_ = -1;       // the newest packet kept aside as late
  DeadlineBuffer::Packet scratch_;
  std::optional<NodeSessions> sessions_;
  void publishReturnSeal() {
    std::lock_guard lock(returnSealMutex_);
    returnSeal_ = {sessions_.has_value(), sessions_ ? sessions_->newestSealToHost() : std::nullopt};
  }
  mutable std::mutex returnSealMutex_;
  ReturnSeal returnSeal_;
};
