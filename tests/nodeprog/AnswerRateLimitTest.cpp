// The node's answer budget: the host's own polling always passes; one source, a rotation of
// many forged sources or a full table of busy ones get their share and no more; newcomers start
// small whatever the churn; and tagged requests keep their share while untagged ones, the host's
// address among their sources, are held to the open share.
#include "nodeprog/AnswerRateLimit.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {
constexpr uint64_t kOneSecondNs = 1'000'000'000;
constexpr uint32_t kPollingHost = 0x0a000002;  // 10.0.0.2
constexpr uint32_t kForged = 0x0a000063;       // 10.0.0.99
constexpr uint64_t kStartNs = 1000 * kOneSecondNs;

// A second of the host's own polls (status and interface map every 0.5 s, a time request every
// 0.2 s, untagged or, to a keyed node, tagged), asked at second s; how many were refused.
int hostSecond(AnswerRateLimit& limit, uint64_t s, bool keyed) {
  int refused = 0;
  auto ask = [&](uint64_t now) { return keyed ? limit.allowTagged(now) : limit.allow(kPollingHost, now); };
  for (uint64_t ms = 0; ms < 1000; ms += 100) {
    const uint64_t now = kStartNs + s * kOneSecondNs + ms * 1'000'000;
    if (ms % 500 == 0) refused += !ask(now) + !ask(now);
    if (ms % 200 == 0) refused += !ask(now);
  }
  return refused;
}
}  // namespace

TEST(AnswerRateLimit, TheHostsPollingAlwaysPasses) {
  // A minute of the host at its busiest, with an 8-request measurement burst every 10 s once
  // it polls, for an unkeyed and a keyed node.
  for (bool keyed : {false, true}) {
    AnswerRateLimit limit;
    int refused = 0;
    for (uint64_t s = 0; s < 60; ++s) {
      refused += hostSecond(limit, s, keyed);
      if (s % 10 == 9) {
        const uint64_t now = kStartNs + s * kOneSecondNs + 999'000'000;
        for (int i = 0; i < 8; ++i) refused += keyed ? !limit.allowTagged(now) : !limit.allow(kPollingHost, now);
      }
    }
    EXPECT_EQ(refused, 0) << (keyed ? "keyed" : "unkeyed");
  }
}

// Three seconds of floods, asked every millisecond: the answers any set of sources gets, held
// from both sides (a limit that answered nothing would be as wrong as one that answered all).
TEST(AnswerRateLimit, FloodsGetTheirShareAndNoMore) {
  constexpr double kSeconds = 3;
  struct Case {
    const char* what;
    uint32_t sources;  // forged sources in rotation, one per request
    int perMs;         // requests each millisecond
    double least;      // answers at least over the 3 s
    double most;       // and at most
  };
  // More sources than the table holds: each is new when it comes back, so only the newcomers'
  // allowance answers them, a newcomer's few answers at a time.
  constexpr double kNewcomersMost = AnswerRateLimit::kNewcomersBurst + AnswerRateLimit::kNewcomersPerSecond * kSeconds;
  constexpr double kNewcomersLeast = AnswerRateLimit::kNewcomersPerSecond * kSeconds - AnswerRateLimit::kNewcomerTokens;
  const Case cases[] = {
      {"one source", 1, 20, AnswerRateLimit::kNewcomerTokens + AnswerRateLimit::kPerSecond * kSeconds - 1,
       AnswerRateLimit::kNewcomerTokens + AnswerRateLimit::kPerSecond * kSeconds},
      // A table's worth of busy sources: the open share, all of it.
      {"64 sources", 64, 20, AnswerRateLimit::kOpenPerSecond * kSeconds,
       AnswerRateLimit::kOpenBurst + AnswerRateLimit::kOpenPerSecond * kSeconds},
      {"128 sources", 128, 20, kNewcomersLeast, kNewcomersMost},
      {"1,000 sources", 1000, 20, kNewcomersLeast, kNewcomersMost},
  };
  for (const auto& c : cases) {
    AnswerRateLimit limit;
    int answered = 0;
    uint32_t next = 0;
    for (uint64_t ms = 0; ms < uint64_t(kSeconds * 1000); ++ms)
      for (int i = 0; i < c.perMs; ++i) answered += limit.allow(0x0b000000 + next++ % c.sources, kStartNs + ms * 1'000'000);
    EXPECT_LE(answered, c.most + 1) << c.what;
    EXPECT_GE(answered, c.least) << c.what;
    EXPECT_LE(answered, (AnswerRateLimit::kOpenBurst + AnswerRateLimit::kOpenPerSecond * kSeconds)) << c.what;
  }
}

// While a rotation of forged sources and forged requests with the host's own address spend the
// open share, the host's tagged requests keep theirs; the host's address earns nothing more
// than any other source (an address proves nothing).
TEST(AnswerRateLimit, TaggedRequestsKeepTheirShareAndTheHostsAddressEarnsNothing) {
  AnswerRateLimit limit;
  int taggedRefused = 0, untaggedAnswered = 0, fromHostAddress = 0;
  for (uint64_t ms = 0; ms < 3000; ++ms) {
    const uint64_t now = kStartNs + ms * 1'000'000;
    for (uint32_t i = 0; i < 10; ++i) untaggedAnswered += limit.allow(0x0b000000 + uint32_t(ms * 10 + i) % 64, now);
    const int host = limit.allow(kPollingHost, now);
    fromHostAddress += host;
    untaggedAnswered += host;
    if (ms % 200 == 0) taggedRefused += !limit.allowTagged(now) + !limit.allowTagged(now);
  }
  EXPECT_EQ(taggedRefused, 0);
  EXPECT_LE(untaggedAnswered, AnswerRateLimit::kOpenBurst + AnswerRateLimit::kOpenPerSecond * 3 + 1);
  EXPECT_LE(fromHostAddress, AnswerRateLimit::kBurst + AnswerRateLimit::kPerSecond * 3 + 1);
  // The tagged share is the rest of the node's budget, and holds a burst of its own.
  int burst = 0;
  for (int i = 0; i < 100; ++i) burst += limit.allowTagged(kStartNs + 10 * kOneSecondNs);
  EXPECT_EQ(burst, int(AnswerRateLimit::kTaggedBurst));
}

TEST(AnswerRateLimit, ANewcomerStartsSmallAndTakingAPlaceEarnsNothing) {
  AnswerRateLimit limit;
  // The newcomers' allowance is shared: once spent, a fresh address gets nothing at first.
  int fresh = 0;
  for (uint32_t i = 0; i < 100; ++i) fresh += limit.allow(0x0c000000 + i, kStartNs);
  EXPECT_EQ(fresh, int(AnswerRateLimit::kNewcomersBurst / AnswerRateLimit::kNewcomerTokens));
  EXPECT_FALSE(limit.allow(kForged, kStartNs));
  // A source that stays earns its own allowance back, up to its burst.
  EXPECT_TRUE(limit.allow(kForged, kStartNs + kOneSecondNs / 8));
  static_assert(AnswerRateLimit::kBurst <= AnswerRateLimit::kOpenBurst);
  int later = 0;
  for (int i = 0; i < 100; ++i) later += limit.allow(kForged, kStartNs + 10 * kOneSecondNs);
  EXPECT_EQ(later, int(AnswerRateLimit::kBurst));
}

TEST(AnswerRateLimit, TheHandshakeIsUnderLoadWhileItsAllowanceRunsLowAndForASecondAfter) {
  AnswerRateLimit limit;
  const uint64_t t = 1'000'000'000;
  EXPECT_FALSE(limit.handshakeUnderLoad(t));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limit.allowHandshake(t));
  EXPECT_FALSE(limit.handshakeUnderLoad(t));  // half the burst left
  ASSERT_TRUE(limit.allowHandshake(t));
  EXPECT_TRUE(limit.handshakeUnderLoad(t));
  // Refilled within the second, but still under load: a flood that pauses gains nothing.
  EXPECT_TRUE(limit.handshakeUnderLoad(t + 900'000'000));
  EXPECT_FALSE(limit.handshakeUnderLoad(t + 1'000'000'000));
}

TEST(AnswerRateLimit, CookieRepliesGoOnceAnAddressAndInitiationInTheGapWithinTheNodesAllowance) {
  AnswerRateLimit limit;
  const uint64_t t = 1'000'000'000;
  const uint64_t gap = AnswerRateLimit::kCookieSourceGapNs;
  // Initiations differ in their mac1 (bytes 68..83).
  const auto initiation = [](uint8_t mark) {
    std::array<uint8_t, 100> init{};
    init[70] = mark;
    return init;
  };
  const auto replayed = initiation(1), hostsNew = initiation(2);
  EXPECT_TRUE(limit.allowCookie(kPollingHost, replayed, t));
  EXPECT_FALSE(limit.allowCookie(kPollingHost, replayed, t + gap - 1));
  EXPECT_TRUE(limit.allowCookie(kPollingHost + 1, replayed, t + 1));
  EXPECT_TRUE(limit.allowCookie(kPollingHost, replayed, t + gap));
  // A captured initiation replayed from the host's own address spends its own replies only: the
  // host's new initiation from there is answered at once.
  EXPECT_TRUE(limit.allowCookie(kPollingHost, hostsNew, t + gap + 1));
  // A flood's many addresses: the burst at once, then the rate; a thousand addresses, each asking
  // again and again, are answered about a thousand times per gap, and the host's address is too.
  int given = 0;
  for (uint32_t i = 0; i < 1000; ++i) given += limit.allowCookie(kForged + 1 + i, replayed, t + 2 * gap);
  EXPECT_EQ(given, int(AnswerRateLimit::kCookieBurst));
  given = 0;
  for (uint64_t ms = 0; ms < 2 * gap / 1'000'000; ms += 1)
    for (uint32_t i = 0; i < 10; ++i)
      given += limit.allowCookie(kForged + 1 + uint32_t((ms * 10 + i) % 1000), replayed, t + 3 * gap + ms * 1'000'000);
  EXPECT_LE(given, 2 * 1000 + 10);
  EXPECT_TRUE(limit.allowCookie(kPollingHost, replayed, t + 5 * gap));
}

TEST(AnswerRateLimit, AProvenSessionGivesBackWhatReplaysSpentOfTheHandshakesAllowance) {
  AnswerRateLimit limit;
  const uint64_t t = 1'000'000'000;
  while (limit.allowHandshake(t)) {
  }
  ASSERT_TRUE(limit.handshakeUnderLoad(t));
  limit.handshakeProven(t + 1);
  EXPECT_FALSE(limit.handshakeUnderLoad(t + 1));
  for (int i = 0; i < int(AnswerRateLimit::kHandshakeBurst); ++i) EXPECT_TRUE(limit.allowHandshake(t + 1));
}
