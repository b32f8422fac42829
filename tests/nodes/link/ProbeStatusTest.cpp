// The status line's rules without sockets: integer reading, signing facts, the tier offer, the
// hole rule and the folding of one reply into the previous state.
#include <gtest/gtest.h>

#include "nodes/link/ProbeStatus.hpp"

using namespace NetNodeStatus;

namespace {
const NetNodeDate kAt = NetNodeDate(std::chrono::seconds(1'800'000'000));
}

TEST(node_probe_parse, StatIntTable) {
  struct Case {
    const char* line;
    const char* key;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"mode=2 derr_us=-150 fill_ms=40", "derr_us", -150},
      {"mode=2 derr_us=-150 fill_ms=40", "fill_ms", 40},
      {"fill_ms=", "fill_ms", std::nullopt},
      {"fill_ms=abc", "fill_ms", std::nullopt},
      {"nothing here", "fill_ms", std::nullopt},
      {"x=1-2", "x", 1'000'000'000},                        // does not parse, positive
      {"x=-", "x", -1'000'000'000},                         // does not parse, negative
      {"x=--3", "x", -1'000'000'000},
      {"x=99999999999999999999", "x", 1'000'000'000},       // more than 64 bits hold
      {"x=-99999999999999999999", "x", -1'000'000'000},
      {"x=5000000000", "x", 1'000'000'000},                 // parses, clamped
      {"x=-5000000000", "x", -1'000'000'000},
      {"x=12abc", "x", 12},
      {"rej_auth=5", " auth", std::nullopt},                // the leading space keeps keys apart
      {"auth=1 drops=3", " auth", std::nullopt},            // at the line's start there is no space
      {"a=1 auth=1", " auth", 1},
      {"drops=1 drops=2", "drops", 1},                      // the first occurrence
  };
  for (const auto& c : cases) EXPECT_EQ(statInt(c.line, c.key), c.want) << c.line << " / " << c.key;
}

TEST(node_probe_parse, AuthFields) {
  auto a = parseAuth("mode=2 rej_auth=5 rej_stale=2");
  EXPECT_EQ(a.auth, std::nullopt);
  EXPECT_EQ(a.rejAuth, 5);
  EXPECT_EQ(a.rejStale, 2);

  auto b = parseAuth("mode=2 auth=1 sig=2 nonce=00112233AABBccdd");
  EXPECT_EQ(b.auth, true);
  EXPECT_EQ(b.sig, 2);
  ASSERT_TRUE(b.nonce);
  EXPECT_EQ(*b.nonce, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc, 0xdd}));

  // A scheme-2 line whose nonce is unusable carries neither.
  for (const char* line : {"x=1 sig=2 nonce=001122334455667", "x=1 sig=2 nonce=00112233445566778",
                           "x=1 sig=2 nonce=00112233445566zz", "x=1 sig=2"}) {
    auto f = parseAuth(line);
    EXPECT_EQ(f.sig, std::nullopt) << line;
    EXPECT_EQ(f.nonce, std::nullopt) << line;
  }
  // Another scheme without a nonce stays.
  EXPECT_EQ(parseAuth("x=1 sig=1 auth=0").sig, 1);
  EXPECT_EQ(parseAuth("x=1 sig=1 auth=0").auth, false);
}

TEST(node_probe_parse, NegotiatedTable) {
  struct Case {
    const char* line;
    NetNodeNegotiated want;
  };
  const Case cases[] = {
      {"", {6, false, true}},
      {"ch=4", {4, false, true}},
      {"ch=8", {6, false, true}},
      {"ch=0", {6, false, true}},
      {"ch=-2", {6, false, true}},
      {"ch=1-2", {6, false, true}},
      {"ch=1 wide=1", {1, true, true}},
      {"ch=2 wide=1 fmt=s16", {2, false, true}},
      {"ch=2 wide=1 fmt=s32", {2, true, true}},
      {"ch=5 dup=0", {5, false, false}},
      {"ch=5 dup=2", {5, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.line), c.want) << c.line;
}

TEST(node_probe_parse, HoleRule) {
  EXPECT_EQ(deliveryHoleMs(2399), std::nullopt);
  EXPECT_EQ(deliveryHoleMs(2400), 50);
  EXPECT_EQ(deliveryHoleMs(4824), 101);  // 100.5 rounds away from zero

  NetNodeTelemetry t;
  foldHole(t, 2399, 7, kAt);
  EXPECT_EQ(t, NetNodeTelemetry{});
  foldHole(t, 4824, -3, kAt);
  EXPECT_EQ(t.deliveryHoles, 1);
  EXPECT_EQ(t.lastHoleMs, 101);
  EXPECT_EQ(t.lastHoleUnderruns, 0);
  EXPECT_EQ(t.lastHoleAt, kAt);
}

TEST(node_probe_parse, FoldCountsRisesFromTheSecondReplyOn) {
  Counters c;
  NetNodeTelemetry t0;
  // The first reply: big counters, recent figures 0.
  auto t1 = fold(t0, c, "mode=2 derr_us=12 fill_ms=30 ch=2 fmt=s32 dup=1 drops=90000 underruns=40 "
                        "healed=500 concealed=900 slams=7 wide=1",
                 kAt);
  EXPECT_EQ(t1.mode, 2);
  EXPECT_EQ(t1.derrUs, 12);
  EXPECT_EQ(t1.fillMs, 30);
  EXPECT_EQ(t1.advertisedChannels, 2);
  EXPECT_EQ(t1.advertisedFormat, "s32");
  EXPECT_EQ(t1.advertisedDup, true);
  EXPECT_TRUE(t1.wide);
  EXPECT_EQ(t1.servoSkips, 90000);
  EXPECT_EQ(t1.recentServoSkips, 0);
  EXPECT_EQ(t1.recentUnderruns, 0);
  EXPECT_EQ(t1.recentHealedFrames, 0);
  EXPECT_EQ(t1.recentUnhealedFrames, 0);
  EXPECT_EQ(t1.recentSlams, 0);
  EXPECT_EQ(t1.deliveryHoles, 0);

  // The second: rises, and a hole of 2400 frames.
  auto at2 = kAt + std::chrono::seconds(8);
  auto t2 = fold(t1, c, "drops=92400 underruns=43 healed=520 concealed=960 slams=9", at2);
  EXPECT_EQ(t2.mode, 2);  // a line without "mode=" keeps the mode
  EXPECT_EQ(t2.recentServoSkips, 2400);
  EXPECT_EQ(t2.recentUnderruns, 3);
  EXPECT_EQ(t2.recentHealedFrames, 20);
  EXPECT_EQ(t2.recentUnhealedFrames, 40);
  EXPECT_EQ(t2.recentSlams, 2);
  EXPECT_EQ(t2.deliveryHoles, 1);
  EXPECT_EQ(t2.lastHoleMs, 50);
  EXPECT_EQ(t2.lastHoleUnderruns, 3);
  EXPECT_EQ(t2.lastHoleAt, at2);
  EXPECT_EQ(t2.advertisedChannels, std::nullopt);

  // The node restarted: counters went down; rises are 0, the lower values the new base, and the
  // hole fields stay.
  auto t3 = fold(t2, c, "mode=1 drops=10 underruns=0 healed=0 concealed=0 slams=0", at2 + std::chrono::seconds(8));
  EXPECT_EQ(t3.mode, 1);
  EXPECT_EQ(t3.recentServoSkips, 0);
  EXPECT_EQ(t3.recentHealedFrames, 0);
  EXPECT_EQ(t3.recentSlams, 0);
  EXPECT_EQ(t3.deliveryHoles, 1);
  EXPECT_EQ(t3.lastHoleAt, at2);
  auto t4 = fold(t3, c, "drops=2409 underruns=1 healed=5 concealed=5", at2 + std::chrono::seconds(16));
  EXPECT_EQ(t4.recentServoSkips, 2399);
  EXPECT_EQ(t4.deliveryHoles, 1);
  EXPECT_EQ(t4.recentHealedFrames, 5);
  EXPECT_EQ(t4.recentUnhealedFrames, 0);  // concealed rose by no more than healed
}

// Whether a hole came with a stop of the node's own: a stop reported with the hole, or in an
// earlier reply since the hole before, is the node's; a hole with no stop since the last is the
// path's; a node that started again counts its stops from none.
// The node's gaps beside what it received since the reply before are its path's losses: a share
// once enough packets were expected, none over a stream that barely played, counted afresh from a
// node that started again.
TEST(node_probe_parse, PathLossIsTheGapsRiseBesideTheReceivedRise) {
  using namespace NetNodeStatus;
  const NetNodeDate at{};
  Counters c;
  NetNodeTelemetry t = fold(NetNodeTelemetry{}, c, "mode=2 gaps=100 rx=5000 late=3", at);
  EXPECT_FALSE(lossPercent(t));  // the first reply has no rise
  t = fold(t, c, "mode=2 gaps=300 rx=5800 late=3", at);
  EXPECT_EQ(t.recentGaps, 200);
  EXPECT_EQ(t.recentReceived, 800);
  ASSERT_TRUE(lossPercent(t));
  EXPECT_DOUBLE_EQ(*lossPercent(t), 20.0);
  t = fold(t, c, "mode=2 gaps=301 rx=5900", at);
  EXPECT_FALSE(lossPercent(t));  // 101 packets: too few to say
  t = fold(t, c, "mode=2 gaps=10 rx=990", at);  // started again
  ASSERT_TRUE(lossPercent(t));
  EXPECT_DOUBLE_EQ(*lossPercent(t), 1.0);
}

TEST(node_probe_parse, AHoleAfterTheNodesOwnStopIsTheNodes) {
  struct Step {
    const char* line;
    int64_t holes;
    bool stopped;
    int64_t stopMs;
  };
  const Step steps[] = {
      {"drops=0 underruns=0 stops=0 stopped_ms=0", 0, false, 0},
      {"drops=2400 underruns=1 stops=0 stopped_ms=0", 1, false, 0},                  // the path
      {"drops=2400 underruns=1 stops=1 stopped_ms=20004", 1, false, 20004},          // stop first,
      {"drops=962400 underruns=30 stops=1 stopped_ms=20004", 2, true, 20004},        // its hole next
      {"drops=965000 underruns=31 stops=1 stopped_ms=20004", 3, false, 20004},       // the path again
      {"drops=0 underruns=0 stops=0 stopped_ms=0", 3, false, 0},                     // started again
      {"drops=96000 underruns=9 stops=1 stopped_ms=2000", 4, true, 2000},
  };
  Counters c;
  NetNodeTelemetry t;
  for (const auto& step : steps) {
    t = fold(t, c, step.line, kAt);
    EXPECT_EQ(t.deliveryHoles, step.holes) << step.line;
    EXPECT_EQ(t.lastHoleStopped, step.stopped) << step.line;
    EXPECT_EQ(t.lastStopMs, step.stopMs) << step.line;
  }
}

TEST(node_probe_parse, NonceEraAndPipeJitter) {
  Counters c;
  NetNodeTelemetry t;
  t = fold(t, c, "x=1 sig=2 nonce=0011223344556677 pipe_ms=20", kAt);
  EXPECT_EQ(t.nonceEra, 1);
  EXPECT_EQ(t.sig, 2);
  EXPECT_EQ(c.pipeMs, 20.0);
  t = fold(t, c, "x=1 sig=2 nonce=0011223344556677 pipe_ms=30", kAt);
  EXPECT_EQ(t.nonceEra, 1);  // same nonce
  EXPECT_EQ(c.pipeMs, 20.0);  // within 12 ms
  t = fold(t, c, "x=1 pipe_ms=33", kAt);
  EXPECT_EQ(t.nonceEra, 1);  // an absent nonce keeps the era
  EXPECT_EQ(c.pipeMs, 33.0);
  t = fold(t, c, "x=1 sig=2 nonce=8899aabbccddeeff pipe_ms=abc", kAt);
  EXPECT_EQ(t.nonceEra, 2);
  EXPECT_EQ(c.pipeMs, 33.0);
}

TEST(node_probe_parse, GarbageLinesNeverThrow) {
  Counters c;
  NetNodeTelemetry t;
  const std::string lines[] = {"=", "==== = = =", "mode=", "ch=-", "fmt=", "nonce=", " sig= auth=",
                               std::string(512, '='), std::string(512, '-'), "drops=-5 underruns=-9",
                               "pipe_ms=99999999999999999999999999999"};
  for (const auto& l : lines) {
    t = fold(t, c, l, kAt);
    (void)negotiate(l);
  }
  EXPECT_GE(t.recentServoSkips, 0);
  EXPECT_EQ(fold(NetNodeTelemetry{}, c, "fmt=", kAt).advertisedFormat, std::string());
}

TEST(node_probe_parse, Utf8Check) {
  EXPECT_TRUE(isValidUTF8("mode=2 caf\xC3\xA9"));
  EXPECT_FALSE(isValidUTF8("mode=2 \xC3"));          // cut in the middle of a character
  EXPECT_FALSE(isValidUTF8("\xFF\xFE"));
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));             // overlong
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));         // surrogate
}
