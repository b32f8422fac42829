// The node's per-source limit on status and time answers: the host's own polling always passes,
// a flood from one source is cut to the refill rate, and other sources keep their own buckets.
#include "nodeprog/AnswerRateLimit.hpp"

#include <gtest/gtest.h>

namespace {
constexpr uint64_t kOneSecondNs = 1'000'000'000;
constexpr uint32_t kPollingHost = 0x0a000002;      // 10.0.0.2
constexpr uint32_t kForged = 0x0a000063;    // 10.0.0.99
}  // namespace

TEST(AnswerRateLimit, TheHostsPollingAlwaysPasses) {
  // A minute of the host at its busiest: a time request every 0.2 s, a status poll every
  // second, and an 8-request measurement burst every 10 s.
  AnswerRateLimit limit;
  int refused = 0;
  for (uint64_t ms = 0; ms < 60'000; ms += 200) {
    const uint64_t now = ms * 1'000'000;
    refused += !limit.allow(kPollingHost, now);
    if (ms % 1000 == 0) refused += !limit.allow(kPollingHost, now);
    if (ms % 10'000 == 0) {
      for (int i = 0; i < 8; ++i) refused += !limit.allow(kPollingHost, now);
    }
  }
  EXPECT_EQ(refused, 0);
}

TEST(AnswerRateLimit, AFloodFromOneSourceGetsTheRefillRateOnly) {
  AnswerRateLimit limit;
  struct Step {
    uint64_t at;
    uint32_t source;
    int asks;
    int answered;
  };
  const Step steps[] = {
      {0, kForged, 1000, static_cast<int>(AnswerRateLimit::kBurst)},  // the burst, then nothing
      {0, kPollingHost, 5, 5},                                               // another source is not held
      {kOneSecondNs, kForged, 1000, static_cast<int>(AnswerRateLimit::kPerSecond)},
      {kOneSecondNs / 2 * 3, kForged, 1000, static_cast<int>(AnswerRateLimit::kPerSecond / 2)},
      {kOneSecondNs * 100, kForged, 1000, static_cast<int>(AnswerRateLimit::kBurst)},  // refilled, capped
  };
  for (const auto& s : steps) {
    int answered = 0;
    for (int i = 0; i < s.asks; ++i) answered += limit.allow(s.source, s.at);
    EXPECT_EQ(answered, s.answered) << "at " << s.at << " from " << s.source;
  }
}

TEST(AnswerRateLimit, ManySourcesReplaceTheLongestQuietOne) {
  AnswerRateLimit limit;
  for (int i = 0; i < static_cast<int>(AnswerRateLimit::kBurst); ++i) ASSERT_TRUE(limit.allow(kPollingHost, 0));
  EXPECT_FALSE(limit.allow(kPollingHost, 0));
  // As many other sources as the table holds, each heard later: the host's place goes.
  for (uint32_t i = 1; i <= AnswerRateLimit::kSources; ++i) EXPECT_TRUE(limit.allow(0x0b000000 + i, i));
  EXPECT_TRUE(limit.allow(kPollingHost, AnswerRateLimit::kSources + 1));  // starts afresh
  // A source that is still remembered keeps its empty bucket.
  for (int i = 0; i < 40; ++i) limit.allow(0x0b000000 + AnswerRateLimit::kSources, AnswerRateLimit::kSources + 2);
  EXPECT_FALSE(limit.allow(0x0b000000 + AnswerRateLimit::kSources, AnswerRateLimit::kSources + 2));
}
