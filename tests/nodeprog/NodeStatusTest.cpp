// The status line as the host reads it: every key it searches finds its own token (plain
// substring search, some keys with a leading space), a keyed node names its session scheme and no
// nonce, and the line never exceeds 512 bytes.
#include "nodeprog/NodeStatus.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// The host's reading: the first occurrence of key + "=", then a run of digits and "-".
std::optional<long long> hostInt(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  at += key.size() + 1;
  std::size_t end = at;
  while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-')) ++end;
  if (end == at) return std::nullopt;
  return std::stoll(line.substr(at, end - at));
}

}  // namespace

TEST(node_program_Status, EveryKeyReadsItsOwnToken) {
  NodeStatus s;
  s.channels = 2;
  s.pipeMs = 60;
  s.keyed = true;
  s.sessions = 2;
  s.rejReq = 8;
  s.mode = 2;
  s.derrUs = -17;
  s.fillMs = 38;
  s.rejAuth = 3;
  s.rejStale = 4;
  s.drops = 5;
  s.underruns = 6;
  s.healed = 120;
  s.concealed = 180;
  s.slams = 7;
  s.gappedSteps = 11;
  s.glidedSteps = 12;
  s.replayed = 13;
  s.dups = 99;
  s.stops = 1;
  s.stoppedMs = 20'004;
  const std::string line = s.line();
  EXPECT_EQ(line.rfind("mode=2 ", 0), 0u) << line;
  EXPECT_EQ(hostInt(line, "derr_us"), -17);
  EXPECT_EQ(hostInt(line, "fill_ms"), 38);
  EXPECT_EQ(hostInt(line, "ch"), 2);
  EXPECT_EQ(hostInt(line, "dup"), 1);
  EXPECT_EQ(hostInt(line, " auth"), 1);
  EXPECT_EQ(hostInt(line, "rej_auth"), 3);
  EXPECT_EQ(hostInt(line, "rej_stale"), 4);
  EXPECT_EQ(hostInt(line, " sig"), 3);
  EXPECT_EQ(hostInt(line, " req"), 3);
  EXPECT_EQ(hostInt(line, "sessions"), 2);
  EXPECT_EQ(hostInt(line, "rej_req"), 8);
  EXPECT_EQ(hostInt(line, "drops"), 5);
  EXPECT_EQ(hostInt(line, "underruns"), 6);
  EXPECT_EQ(hostInt(line, "healed"), 120);
  EXPECT_EQ(hostInt(line, "concealed"), 180);
  EXPECT_EQ(hostInt(line, "slams"), 7);
  EXPECT_EQ(hostInt(line, "gapped_steps"), 11);
  EXPECT_EQ(hostInt(line, "glided_steps"), 12);
  EXPECT_EQ(hostInt(line, "replayed"), 13);
  EXPECT_EQ(hostInt(line, "pipe_ms"), 60);
  EXPECT_EQ(hostInt(line, "stops"), 1);
  EXPECT_EQ(hostInt(line, "stopped_ms"), 20'004);
  EXPECT_EQ(line.find(" nonce="), std::string::npos);
  EXPECT_NE(line.find("wide=1"), std::string::npos);
  EXPECT_NE(line.find("fmt=s32 "), std::string::npos);
}

TEST(node_program_Status, UnkeyedNodeAdvertisesNoSigningScheme) {
  NodeStatus s;
  const std::string line = s.line();
  EXPECT_EQ(hostInt(line, " auth"), 0);
  EXPECT_EQ(line.find(" sig="), std::string::npos);
  EXPECT_EQ(line.find(" nonce="), std::string::npos);
  EXPECT_EQ(hostInt(line, "mode"), 1);
}

TEST(node_program_Status, LineStaysWithin512Bytes) {
  NodeStatus s;
  s.keyed = true;
  const int64_t big = std::numeric_limits<int64_t>::min();
  for (auto* c : {&s.derrUs, &s.fillMs, &s.drops, &s.underruns, &s.healed, &s.concealed, &s.slams, &s.gappedSteps, &s.glidedSteps, &s.replayed, &s.late,
                  &s.rejAuth, &s.rejReq, &s.sessions, &s.rejStale, &s.dups, &s.gaps, &s.resets, &s.received,
                  &s.stops, &s.stoppedMs})
    c->store(big);
  EXPECT_LE(s.line().size(), NodeStatus::kMaxLineBytes);
}

// The receive loop's turns: a second or more of the clock between two turns is the node not
// running (a stopped process, a computer that slept); the loop's own half-second waits and a
// late turn under load are not.
TEST(node_program_Status, ATurnAfterASecondWithoutOneIsAStop) {
  constexpr int64_t ms = 1'000'000;
  struct Case {
    const char* what;
    std::vector<int64_t> turnsMs;
    int64_t stops;
    int64_t stoppedMs;
  };
  const Case cases[] = {
      {"turns at the loop's wait", {1000, 1500, 2000, 2500}, 0, 0},
      {"a late turn under load", {1000, 1500, 2499}, 0, 0},
      {"the first turn is no stop", {50'000}, 0, 0},
      {"stopped 20 s", {1000, 1500, 21'504}, 1, 20'004},
      {"just a second", {1000, 2000}, 1, 1000},
      {"two stops: the last one's length", {1000, 21'000, 21'500, 24'500}, 2, 3000},
  };
  for (const auto& c : cases) {
    NodeStatus s;
    for (int64_t t : c.turnsMs) s.loopTurn(t * ms);
    EXPECT_EQ(s.stops.load(), c.stops) << c.what;
    EXPECT_EQ(s.stoppedMs.load(), c.stoppedMs) << c.what;
  }
}
