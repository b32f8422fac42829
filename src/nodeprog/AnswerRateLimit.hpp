#pragma once
// AnswerRateLimit: how many status, time and interface-map answers the node sends, and to whom.
// A UDP request's source can be forged, so without a limit the node would send whoever is named
// there many times the bytes asked with (up to 512 for a 4-byte STAT): a reflector. And a LAN
// client has hundreds of addresses, so a limit per source alone bounds nothing.
//
// Two shares, whose sum is the node-wide budget of 200 answers a second:
//   - open: every request without a verified tag ("STAT", "IFS2", an unkeyed node's "TIMQ"),
//     whatever its source: a source address proves nothing, so none earns more than this share.
//     Each source has its own bucket too; a source the table does not hold yet starts with at
//     most 4 answers, taken from a small node-wide allowance for newcomers, so that a stream of
//     fresh (or rotated) addresses earns no fresh allowances;
//   - tagged: session requests ("TIMS", "STAS", "IFS3") whose tag verified under a session the
//     host agreed with the node and whose count the session's replay window took (NodeSessions).
//     Nothing without the session spends it, and a replayed request is refused before it is
//     charged, so what the host asks of a keyed node in its session is answered whatever the rest
//     of the LAN sends.
// Beside the budget, the handshake has an allowance of its own (kHandshakePerSecond): only an
// initiation whose mac1 holds under the node's static key is charged to it, so forged plain
// requests do not keep a host from making its session, and while it runs low (under load) only
// one whose mac2 holds (the cookie of the address it came from) is; and the move check (HELC)
// has one of its own, charged only by a verified check whose challenge was never answered.
// The host needs far less than the tagged share: a status poll and an interface-map query every
// 0.5 s, a time request every 0.2 s while a sender locks on, and 8 at once for a measurement
// burst. Requests are checked (form, tag, freshness) before they are charged: a malformed,
// truncated, badly tagged or replayed request spends nothing.
//
// A fixed table, no allocation and no lock: the receive thread alone uses it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class AnswerRateLimit {
 public:
  // The node-wide budget and its two shares (answers a second, and how many at once).
  static constexpr double kNodePerSecond = 200;
  static constexpr double kOpenPerSecond = 150;
  static constexpr double kOpenBurst = 30;
  static constexpr double kTaggedPerSecond = 50;
  static constexpr double kTaggedBurst = 32;
  static_assert(kOpenPerSecond + kTaggedPerSecond == kNodePerSecond);
  // The most answers the node sends at once, after a quiet spell.
  static constexpr double kNodeBurst = kOpenBurst + kTaggedBurst;
  // The handshake's own allowance (a host makes one session per run of each side, and retries
  // about once a second when an answer is lost).
  static constexpr double kHandshakePerSecond = 10;
  static constexpr double kHandshakeBurst = 8;
  // How long the node stays under load after its handshake allowance last ran low.
  static constexpr uint64_t kUnderLoadNs = 1'000'000'000;
  // The cookie replies of a node under load: node-wide, and at most one to an address in
  // kCookieSourceGapNs. A host keeps its cookie for its next handshakes (until the node draws a
  // new secret), so its address is almost never refused, and the many addresses of a flood share
  // the node-wide allowance: a thousand of them ask for 200 a second.
  static constexpr double kCookiesPerSecond = 500;
  static constexpr double kCookieBurst = 100;
  static constexpr uint64_t kCookieSourceGapNs = 5'000'000'000;
  static constexpr std::size_t kCookieSources = 4096;
  // The move check's own allowance (the host asks a moved node a few times over 10 s).
  static constexpr double kHelloCheckPerSecond = 5;
  static constexpr double kHelloCheckBurst = 5;

  // One source of open requests: answers at once and earned back each second.
  static constexpr double kBurst = 24;
  static constexpr double kPerSecond = 16;
  // What a source new to the table starts with, drawn from the newcomers' node-wide allowance.
  static constexpr double kNewcomerTokens = 4;
  static constexpr double kNewcomersPerSecond = 16;
  static constexpr double kNewcomersBurst = 16;
  // Sources remembered at once; a new one takes the place of the one heard from longest ago.
  static constexpr std::size_t kSources = 64;

  // Whether a well-formed request without a (verifiable) tag from ipv4 at nowNs (a monotonic
  // clock) may be answered; takes its tokens when it may.
  bool allow(uint32_t ipv4, uint64_t nowNs);
  // Whether a signed request whose tag verified and whose count was fresh may be answered;
  // takes a token when it may.
  bool allowTagged(uint64_t nowNs);
  // Whether a verified, new handshake datagram may be answered; takes a token when it may.
  bool allowHandshake(uint64_t nowNs) { return handshake_.take(nowNs); }
  // Whether the handshake's allowance is under load: it holds fewer than half its burst, or did
  // within the last second. A node under load asks initiators for a cookie (NodeSessions::screen).
  bool handshakeUnderLoad(uint64_t nowNs);
  // Whether a cookie reply to the initiation init from ipv4 may go; takes a token when it may. The
  // gap is kept per address and initiation (its mac1): replays of a captured initiation from the
  // host's own address spend only that initiation's replies, never the host's for its new ones.
  bool allowCookie(uint32_t ipv4, std::span<const uint8_t> init, uint64_t nowNs);
  // A host proved a session: what replays spent of the handshake's allowance comes back, and the
  // node is no longer under load on their account.
  void handshakeProven(uint64_t nowNs);
  // Whether a verified move check with a challenge not answered before may be answered.
  bool allowHelloCheck(uint64_t nowNs) { return helloCheck_.take(nowNs); }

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
  Source& source(uint32_t ipv4, uint64_t nowNs);

  Pool open_{kOpenPerSecond, kOpenBurst, kOpenBurst};
  Pool tagged_{kTaggedPerSecond, kTaggedBurst, kTaggedBurst};
  Pool newcomers_{kNewcomersPerSecond, kNewcomersBurst, kNewcomersBurst};
  Pool handshake_{kHandshakePerSecond, kHandshakeBurst, kHandshakeBurst};
  Pool helloCheck_{kHelloCheckPerSecond, kHelloCheckBurst, kHelloCheckBurst};
  std::array<Source, kSources> sources_{};
  // The addresses sent a cookie lately, by a hash of the address, and the last initiations each
  // was sent one for: one that lands on another's slot takes it (that address may then be
  // answered again sooner, never later).
  struct CookieSource {
    uint64_t source = 0;  // ipv4 + 1 (0: free)
    struct Sent {
      uint64_t mark = 0;  // the initiation's mac1, folded (0: free)
      uint64_t lastNs = 0;
    };
    std::array<Sent, 2> sent{};
  };
  Pool cookies_{kCookiesPerSecond, kCookieBurst, kCookieBurst};
  std::array<CookieSource, kCookieSources> cookieSources_{};
  bool loadSeen_ = false;
  uint64_t loadSeenNs_ = 0;
};
