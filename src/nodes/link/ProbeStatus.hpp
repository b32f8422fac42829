#pragma once
// What a node's status line says: the parsed telemetry a poller keeps (NetNodeTelemetry), the
// tier offer (NetNodeNegotiated), and the pure rules that read the line ("key=value" tokens
// separated by spaces) and fold one reply into the previous state, including the delivery-hole
// rule. NetNodeProbe (nodes/find/Probe.hpp) applies them to every reply; the room-health recorder,
// tiers and the senders read the values. Pure values and functions; any normal thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using NetNodeDate = std::chrono::system_clock::time_point;

// The telemetry of a node's last status reply (a new poller holds the defaults).
struct NetNodeTelemetry {
  int64_t derrUs = 0;
  int64_t fillMs = 0;
  int mode = 1;  // playout mode, 1 or 2
  bool wide = false;
  int64_t recentHealedFrames = 0;
  int64_t recentUnhealedFrames = 0;
  int64_t recentSlams = 0;
  std::optional<int64_t> advertisedChannels;
  std::optional<std::string> advertisedFormat;
  std::optional<bool> advertisedDup;
  std::optional<bool> auth;
  int64_t rejAuth = 0;
  int64_t rejStale = 0;
  std::optional<int64_t> sig;
  std::optional<std::vector<uint8_t>> nonce;  // 8 bytes
  int64_t nonceEra = 0;
  int64_t servoSkips = 0;
  int64_t recentServoSkips = 0;
  int64_t recentUnderruns = 0;
  // Packets the node found missing (its sequence gaps) and packets it received since the reply
  // before: the path's losses, healed or concealed.
  int64_t recentGaps = 0;
  int64_t recentReceived = 0;
  int64_t deliveryHoles = 0;
  int64_t lastHoleMs = 0;
  int64_t lastHoleUnderruns = 0;
  std::optional<NetNodeDate> lastHoleAt;
  // How long the link last held the node's audio back ("held_ms": the longest wait between
  // arrivals in the node's last 10 s); none from a node that does not say.
  std::optional<int64_t> heldMs;
  // Times the node itself did not run (a stopped process, a computer that slept), as it counts
  // them since it started, and the last one's length.
  int64_t stops = 0;
  int64_t lastStopMs = 0;
  // Whether the node reported a stop of its own between the hole before the last and the last
  // (the node did not run, so the path is not to blame), and its stop count at the last hole.
  bool lastHoleStopped = false;
  int64_t stopsAtLastHole = 0;

  bool operator==(const NetNodeTelemetry&) const = default;
};

// The tier offer a node's status line makes.
struct NetNodeNegotiated {
  int lanes = 6;     // lane cap, 1…6
  bool wide = false;  // 32-bit samples allowed
  bool dup = true;    // healing duplicates allowed

  bool operator==(const NetNodeNegotiated&) const = default;
};

// The signing facts of a status line.
struct NetNodeAuthFields {
  std::optional<bool> auth;
  int64_t rejAuth = 0;
  int64_t rejStale = 0;
  std::optional<int64_t> sig;
  std::optional<std::vector<uint8_t>> nonce;

  bool operator==(const NetNodeAuthFields&) const = default;
};

namespace NetNodeStatus {

// Longest status reply kept; a longer datagram is cut here.
constexpr std::size_t kMaxReplyBytes = 512;
// A skip-counter rise of at least this many frames (50 ms at 48 kHz) is a delivery hole.
constexpr int64_t kHoleFrames = 2400;
// What an integer that does not parse (or is out of range) reads as, with its sign.
constexpr int64_t kIntLimit = 1'000'000'000;
// Jitter of the node's pipeline delay up to this many ms is ignored.
constexpr double kPipeJitterMs = 12.0;

// The integer after the first "key=" in line (plain substring search: keys that occur inside
// longer keys are passed with a leading space, " auth", " sig"): the longest run of digits and
// "-" right after it; none for an empty run; a run that does not parse reads ±1,000,000,000 by
// its first character; a value is clamped to ±1,000,000,000.
std::optional<int64_t> statInt(std::string_view line, std::string_view key);
// The characters after the first "key=" up to the first white space; none without "key=".
std::optional<std::string> token(std::string_view line, std::string_view key);
// The signing facts: " nonce=" of exactly 16 hex digits, " sig", " auth", "rej_auth",
// "rej_stale"; a sig of 2 without a usable nonce reads as no sig.
NetNodeAuthFields parseAuth(std::string_view line);
// The tier offer: lanes "ch" when 1…5, else 6; wide from "wide=1" unless "fmt" is s16; dup
// unless "dup=0". An empty line gives 6 lanes, not wide, dup.
NetNodeNegotiated negotiate(std::string_view line);
// The length in ms of the delivery hole a skip rise of skipDelta frames marks (rounded half
// away from zero); none below 2400 frames.
std::optional<int64_t> deliveryHoleMs(int64_t skipDelta);
// Counts the hole (when skipDelta marks one) into t: one more hole, its length, the underrun
// rise (at least 0) and when it was counted. A smaller rise changes nothing.
void foldHole(NetNodeTelemetry& t, int64_t skipDelta, int64_t underrunDelta, NetNodeDate at);
// The share (%) of the packets the node expected since the reply before that it found missing;
// none over fewer than kLossLeastPackets packets (a stream that barely played says nothing).
constexpr int64_t kLossLeastPackets = 200;
std::optional<double> lossPercent(const NetNodeTelemetry& t);
// True when text is well-formed UTF-8.
bool isValidUTF8(std::string_view text);
// The status line of one reply datagram: its first kMaxReplyBytes bytes as text; none when
// they are empty or not well-formed UTF-8.
std::optional<std::string> replyLine(std::span<const uint8_t> datagram);

// What a poller carries from one reply to the next besides the telemetry itself.
struct Counters {
  int mode = 1;
  std::optional<double> pipeMs;
  int64_t prevHealed = -1, prevConcealed = -1, prevSlams = -1, prevSkips = -1, prevUnderruns = -1;
  int64_t prevGaps = -1, prevReceived = -1;

  bool operator==(const Counters&) const = default;
};

// Folds one reply line into the previous telemetry and counters (the mode, the rises since the
// previous reply, the nonce era, the hole rule and the pipeline delay) and answers the new
// telemetry; counters is updated in place.
NetNodeTelemetry fold(const NetNodeTelemetry& previous, Counters& counters, std::string_view line,
                      NetNodeDate now);

}  // namespace NetNodeStatus
