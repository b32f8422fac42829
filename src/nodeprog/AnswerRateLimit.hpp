#pragma once
// AnswerRateLimit: how many status, time and interface-map answers the node sends, and to whom.
// A UDP request's source can be forged, so without a limit the node would send whoever is named
// there many times the bytes asked with (up to 512 for a 4-byte STAT): a reflector. And a LAN
// client has hundreds of addresses, so a limit per source alone bounds nothing.
//
// Three shares, whose sum is the node-wide budget of 200 answers a second:
//   - open: requests without a tag from any other source, each source with its own bucket too.
//     A source the table does not hold yet starts with at most 4 answers, taken from a small
//     node-wide allowance for newcomers, so that a stream of fresh (or rotated) addresses earns
//     no fresh allowances;
//   - host: requests without a tag from an address that, in the last 10 s, sent this keyed
//     node a datagram whose tag verified (its signed audio, a signed time request), or from the
//     address of the host the node says hello to: the host's own status and interface-map polls
//     go on whatever the rest of the LAN sends;
//   - tagged: requests whose tag verified under the node's key; nothing without the key spends it.
// The host needs far less than its shares: a status poll and an interface-map query every 0.5 s,
// a time request every 0.2 s while a sender locks on, and 8 at once for a measurement burst.
// Requests are checked (form and tag) before they are charged: a malformed, truncated or
// badly tagged request spends nothing.
//
// A fixed table, no allocation and no lock: the receive thread alone uses it.
#include <array>
#include <cstdint>
#include <optional>

class AnswerRateLimit {
 public:
  // The node-wide budget and its three shares (answers a second, and how many at once).
  static constexpr double kNodePerSecond = 200;
  static constexpr double kOpenPerSecond = 150;
  static constexpr double kOpenBurst = 30;
  static constexpr double kHostPerSecond = 25;
  static constexpr double kHostBurst = 16;
  static constexpr double kTaggedPerSecond = 25;
  static constexpr double kTaggedBurst = 16;
  static_assert(kOpenPerSecond + kHostPerSecond + kTaggedPerSecond == kNodePerSecond);
  // The most answers the node sends at once, after a quiet spell.
  static constexpr double kNodeBurst = kOpenBurst + kHostBurst + kTaggedBurst;

  // One source of open requests: answers at once and earned back each second.
  static constexpr double kBurst = 24;
  static constexpr double kPerSecond = 16;
  // What a source new to the table starts with, drawn from the newcomers' node-wide allowance.
  static constexpr double kNewcomerTokens = 4;
  static constexpr double kNewcomersPerSecond = 16;
  static constexpr double kNewcomersBurst = 16;
  // Sources remembered at once; a new one takes the place of the one heard from longest ago.
  static constexpr std::size_t kSources = 64;
  // Host addresses remembered, and for how long after their last verified datagram.
  static constexpr std::size_t kHosts = 4;
  static constexpr uint64_t kHostWindowNs = 10'000'000'000ull;

  // Whether a well-formed request without a (verifiable) tag from ipv4 at nowNs (a monotonic
  // clock) may be answered; takes its tokens when it may.
  bool allow(uint32_t ipv4, uint64_t nowNs);
  // Whether a request whose tag verified may be answered; takes a token when it may.
  bool allowTagged(uint64_t nowNs);
  // ipv4 sent a datagram whose tag verified at nowNs.
  void noteHost(uint32_t ipv4, uint64_t nowNs);
  // ipv4 is the host the node says hello to: a host for as long as the node runs.
  void keepHost(uint32_t ipv4) { keptHost_ = ipv4; }
  bool isHost(uint32_t ipv4, uint64_t nowNs) const;

 private:
  struct Pool {
    double perSecond;
    double burst;
    double tokens;
    uint64_t lastNs = 0;
    void refill(uint64_t nowNs);
    bool take(uint64_t nowNs);
  };
  struct Source {
    uint32_t ipv4 = 0;
    bool used = false;
    double tokens = 0;
    uint64_t lastNs = 0;
  };
  struct Host {
    uint32_t ipv4 = 0;
    bool used = false;
    uint64_t lastNs = 0;
  };
  Source& source(uint32_t ipv4, uint64_t nowNs);

  Pool open_{kOpenPerSecond, kOpenBurst, kOpenBurst};
  Pool host_{kHostPerSecond, kHostBurst, kHostBurst};
  Pool tagged_{kTaggedPerSecond, kTaggedBurst, kTaggedBurst};
  Pool newcomers_{kNewcomersPerSecond, kNewcomersBurst, kNewcomersBurst};
  std::array<Source, kSources> sources_{};
  std::array<Host, kHosts> hosts_{};
  std::optional<uint32_t> keptHost_;
};
