/*
 * Hands maps of NODE_LOOP_ variables to NodeLoopConfig::read and checks the Reading that comes
 * back: the config, the lines to print and, when the input cannot be used, the refusal text. Each
 * call gets its own map, so no case depends on the one before it. The helpers that split hosts and
 * index lists are also called directly, for input that is easier to judge without a whole config
 * around it.
 */
#include "diagnostics/nodeloop/NodeLoopConfig.hpp"
#include "diagnostics/common/HarnessSupport.hpp"

#include <gtest/gtest.h>

namespace {

using Env = NodeLoopConfig::Environment;

// Taking the map by value lets each test write its variables as a braced list in the call.
NodeLoopConfig::Reading read(Env env) { return NodeLoopConfig::read(env); }

}  // namespace

TEST(NodeLoopConfig, Defaults) {
  auto r = read({});
  ASSERT_FALSE(r.refusal);
  const auto& c = r.config;
  EXPECT_TRUE(c.multiplex);
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].uid, "net:loop0");
  EXPECT_EQ(c.entries[0].hostOrIP, "127.0.0.1");
  EXPECT_EQ(c.entries[0].port, 41100);
  EXPECT_EQ(c.entries[0].name, "loop 0 (127.0.0.1:41100)");
  EXPECT_EQ(c.entries[1].uid, "net:loop1");
  EXPECT_EQ(c.entries[1].port, 41101);
  EXPECT_FALSE(c.entries[1].zone);
  // The lag has its default even on an entry that is not a zone; the zone flag tells whether it
  // matters.
  EXPECT_EQ(c.entries[1].zoneLagMs, 400);
  EXPECT_FALSE(c.entries[1].jitterMs);
  EXPECT_EQ(c.holdS, 10);
  EXPECT_EQ(c.acquireS, 45);
  EXPECT_EQ(c.settleS, 8);
  EXPECT_EQ(c.boundUs, 300);
  EXPECT_FALSE(c.impairedRun);
  EXPECT_TRUE(r.lines.empty());
  // Empty or unreadable numbers keep the defaults; MULTIPLEX is off only for exactly "0".
  r = read({{"NODE_LOOP_HOLD_S", ""}, {"NODE_LOOP_SETTLE_S", "abc"}, {"NODE_LOOP_BOUND_US", "1.5"},
            {"NODE_LOOP_ACQUIRE_S", "inf"}, {"NODE_LOOP_MULTIPLEX", "00"}});
  EXPECT_EQ(r.config.holdS, 10);
  EXPECT_EQ(r.config.settleS, 8);
  EXPECT_EQ(r.config.boundUs, 300);
  EXPECT_EQ(r.config.acquireS, 45);
  EXPECT_TRUE(r.config.multiplex);
  r = read({{"NODE_LOOP_HOLD_S", "2.5"}, {"NODE_LOOP_BOUND_US", "+250"}, {"NODE_LOOP_MULTIPLEX", "0"}});
  // The hold takes fractions, while the bound is a whole number: "1.5" was unreadable for it
  // above, and "+250" with its sign is accepted here.
  EXPECT_EQ(r.config.holdS, 2.5);
  EXPECT_EQ(r.config.boundUs, 250);
  EXPECT_FALSE(r.config.multiplex);
}

TEST(NodeLoopConfig, HostPieces) {
  struct Case {
    const char* piece;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", 41100},     {" 10.0.0.5\t:7000", "10.0.0.5", 7000},
      {"10.0.0.5:x", "10.0.0.5", 41100},   {"10.0.0.5: 7000", "10.0.0.5", 41100},
      {"10.0.0.5:70000", "10.0.0.5", 41100}, {"10.0.0.5::7000", "10.0.0.5", 7000},
      {":::", "", 41100},
  };
  for (const auto& c : cases) {
    auto hp = NodeLoopConfig::hostPort(c.piece);
    EXPECT_EQ(hp.host, c.host) << c.piece;
    EXPECT_EQ(hp.port, c.port) << c.piece;
  }
  auto r = read({{"NODE_LOOP_HOSTS", ",127.0.0.1:5000,,127.0.0.2"}});
  ASSERT_FALSE(r.refusal);
  ASSERT_EQ(r.config.entries.size(), 2u);
  EXPECT_EQ(r.config.entries[1].name, "loop 1 (127.0.0.2:41100)");
}

// Index lists count hosts from 1, so with one host 2 is out of range, and 0 is refused even with
// the two default hosts. A key or a move target that is present but empty is refused, unlike an
// empty number, which just keeps its default. "abcd" is valid hex but only two bytes.
TEST(NodeLoopConfig, RefusalsInOrder) {
  struct Case {
    Env env;
    const char* line;
  } cases[] = {
      {{{"NODE_LOOP_HOSTS", "localhost:41100"}},
       "NODE_LOOP_TEST: 'localhost' is not an IPv4 literal — this instrument never looks names up (AWDL law)"},
      {{{"NODE_LOOP_HOSTS", ":::"}},
       "NODE_LOOP_TEST: '' is not an IPv4 literal — this instrument never looks names up (AWDL law)"},
      {{{"NODE_LOOP_HOSTS", ",,"}}, "no hosts"},
      {{{"NODE_LOOP_HOSTS", "127.0.0.1"}, {"NODE_LOOP_IMPAIRED", "2"}},
       "NODE_LOOP_IMPAIRED / NODE_LOOP_END_LOCKED index 2 is not a listed host"},
      {{{"NODE_LOOP_END_LOCKED", "0"}}, "NODE_LOOP_IMPAIRED / NODE_LOOP_END_LOCKED index 0 is not a listed host"},
      {{{"NODE_LOOP_HOSTS", "127.0.0.1"}, {"NODE_LOOP_ZONE_MS", "300"}},
       "NODE_LOOP_ZONE_MS needs at least two hosts (the primary is never a zone)"},
      {{{"NODE_LOOP_KEY", "abcd"}}, "NODE_LOOP_KEY is not a hex key of at least 16 bytes"},
      {{{"NODE_LOOP_KEY", ""}}, "NODE_LOOP_KEY is not a hex key of at least 16 bytes"},
      {{{"NODE_LOOP_LATE_KEY_S", "20"}}, "NODE_LOOP_LATE_KEY_S needs NODE_LOOP_KEY"},
      {{{"NODE_LOOP_MOVE_TO", "node.local:41100"}}, "NODE_LOOP_MOVE_TO must be an IPv4 literal"},
      {{{"NODE_LOOP_MOVE_TO", ""}}, "NODE_LOOP_MOVE_TO must be an IPv4 literal"},
  };
  for (const auto& c : cases) {
    auto r = read(c.env);
    // This must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(r.refusal) << c.line;
    EXPECT_EQ(*r.refusal, c.line);
  }
  // A late time that does not read as a number is not given: no refusal.
  EXPECT_FALSE(read({{"NODE_LOOP_LATE_KEY_S", "soon"}}).refusal);
}

TEST(NodeLoopConfig, ImpairedLists) {
  auto r = read({{"NODE_LOOP_IMPAIRED", ""}});
  ASSERT_FALSE(r.refusal);
  // The presence of the variable turns the impaired run on; its list may be empty.
  EXPECT_TRUE(r.config.impairedRun);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0],
            "NodeLoopTest: Phase 6 — impaired (observed) shells: none; must end locked: none; the store's sleep law "
            "and lock hysteresis run here");
  // "a" and the blank item are dropped and " 2 " is trimmed. The indexes are stored from 0, so 2
  // becomes 1 and "2,1" becomes {0, 1}, but the printed line counts from 1 again and in ascending
  // order.
  r = read({{"NODE_LOOP_IMPAIRED", "a, 2 ,"}, {"NODE_LOOP_END_LOCKED", "2,1"}, {"NODE_LOOP_SCENARIO", "sleep6"}});
  ASSERT_FALSE(r.refusal);
  EXPECT_EQ(r.config.impaired, (std::set<std::size_t>{1}));
  EXPECT_EQ(r.config.endLocked, (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(r.lines[0],
            "NodeLoopTest: Phase 6 — impaired (observed) shells: 2; must end locked: 1,2; the store's sleep law and "
            "lock hysteresis run here; scenario sleep6");
  // indexSet only parses: a number too large for 64 bits is dropped, while -3 stays in the set.
  // Whether an index names a listed host is decided later, in read.
  EXPECT_EQ(NodeLoopConfig::indexSet("1,99999999999999999999,-3"), (std::set<int64_t>{1, -3}));
}

TEST(NodeLoopConfig, ZoneJitterKeyAndMove) {
  // The entry keeps the 5000 it was given, while the printed lag setting stops at 2000. The jitter
  // margin of 900 is stored as 400. With a zone present the margin goes to the zone's entry alone,
  // so entry 0 has none.
  auto r = read({{"NODE_LOOP_ZONE_MS", "5000"}, {"NODE_LOOP_JITTER_MS", "900"}});
  ASSERT_FALSE(r.refusal);
  EXPECT_TRUE(r.config.zone);
  EXPECT_TRUE(r.config.entries[1].zone);
  EXPECT_EQ(r.config.entries[1].zoneLagMs, 5000);
  EXPECT_EQ(r.config.entries[1].jitterMs, 400);
  EXPECT_FALSE(r.config.entries[0].jitterMs);
  EXPECT_EQ(r.config.jitterPinned, 400);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "NodeLoopTest: net:loop1 is a ZONE, lag setting 2000 ms");
  EXPECT_EQ(r.lines[1], "NodeLoopTest: net:loop1 has an explicit JITTER MARGIN of 400 ms");

  // A zone lag of 0 and a negative margin both count as not given, so nothing is set or printed.
  r = read({{"NODE_LOOP_ZONE_MS", "0"}, {"NODE_LOOP_JITTER_MS", "-3"}});
  EXPECT_FALSE(r.config.zone);
  EXPECT_FALSE(r.config.jitterPinned);
  EXPECT_TRUE(r.lines.empty());
  // A margin of 0 is a real setting, distinct from no margin, and without a zone it goes to both
  // entries.
  r = read({{"NODE_LOOP_JITTER_MS", "0"}});
  EXPECT_EQ(r.config.entries[0].jitterMs, 0);
  EXPECT_EQ(r.config.entries[1].jitterMs, 0);
  EXPECT_EQ(r.lines.at(0), "NodeLoopTest: every node pinned to an explicit jitter margin of 0 ms");

  // 32 hex digits make 16 bytes, the shortest key that is accepted.
  const std::string key = "00112233445566778899aabbccddeeff";
  r = read({{"NODE_LOOP_KEY", key}});
  ASSERT_FALSE(r.refusal);
  EXPECT_EQ(r.lines.at(0), "NodeLoopTest: keyed — every stream signed, TIMS time sync");
  EXPECT_EQ(r.config.keyTable().size(), 2u);
  EXPECT_EQ(r.config.keyTable().at("net:loop1").size(), 16u);
  r = read({{"NODE_LOOP_KEY", key}, {"NODE_LOOP_LATE_KEY_S", "20"}});
  EXPECT_EQ(r.lines.at(0), "NodeLoopTest: starts UNSIGNED; the key is installed after 20.0 s (the late-hello case)");

  // The host is trimmed and the unreadable port falls back to 41100. The moved entry keeps the uid
  // of the first host, and its name still shows the old address with a suffix.
  r = read({{"NODE_LOOP_MOVE_TO", " 127.0.0.9 :x"}});
  ASSERT_TRUE(r.config.moveTo);
  EXPECT_EQ(r.config.moveTo->uid, "net:loop0");
  EXPECT_EQ(r.config.moveTo->hostOrIP, "127.0.0.9");
  EXPECT_EQ(r.config.moveTo->port, 41100);
  EXPECT_EQ(r.config.moveTo->name, "loop 0 (127.0.0.1:41100) (moved)");
}

// Whole values keep one decimal, and 0.1 prints without the extra digits of its binary value.
TEST(NodeLoopConfig, LateKeySecondsReadAsShortestDecimal) {
  EXPECT_EQ(HarnessText::decimal(20.0), "20.0");
  EXPECT_EQ(HarnessText::decimal(2.5), "2.5");
  EXPECT_EQ(HarnessText::decimal(0.1), "0.1");
  EXPECT_EQ(HarnessText::decimal(-3.0), "-3.0");
}
