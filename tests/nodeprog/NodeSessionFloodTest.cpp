// A keyed quillary-node and the host's real status poller and sender, while forged plain "STAT"s
// flood the node at 1,000 a second with the host's own address and at 1,000 a second from 1,000
// rotating addresses: a program that starts finds the node and plays it, and a node that
// restarts plays again, each within 5 s. Nothing the host waits for is an unsigned datagram:
// it agrees a session with each node run in a handshake the node answers from an allowance of
// its own, and reads the node's status only under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "nodeprog/support/InitiationFlood.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodeprog/support/StatFlood.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/trust/Session.hpp"
#include "platform/SecureRandom.hpp"
#include "support/TempDir.hpp"

namespace {

constexpr uint32_t kFloodHostIp = 0x7f000001;     // 127.0.0.1: the host's own address in this test
constexpr uint32_t kRotateFrom = 0x7f030001;  // 127.3.0.1 …
constexpr int kRotating = 1000;

std::string writeKey(const TempDir& dir, const std::vector<uint8_t>& key) {
  const auto path = (dir / "node.key").string();
  std::ofstream out(path);
  for (uint8_t b : key) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
  out << "\n";
  out.close();
  ::chmod(path.c_str(), 0600);
  return path;
}

std::vector<std::string> nodeArgs(const std::string& key, uint16_t port) {
  return {"--port", std::to_string(port), "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "150",
          "--output", "sim", "--key", key};
}

// A keyed node on loopback (any port when port is 0) whose key's 32 bytes count up from first.
struct KeyedRun {
  std::vector<uint8_t> key;
  std::string keyPath;
  std::unique_ptr<NodeProcess> node;
};
KeyedRun startKeyed(const TempDir& dir, uint8_t first) {
  KeyedRun run;
  run.key.resize(32);
  for (int i = 0; i < 32; ++i) run.key[std::size_t(i)] = uint8_t(first + i);
  run.keyPath = writeKey(dir, run.key);
  run.node = std::make_unique<NodeProcess>(nodeArgs(run.keyPath, 0));
  return run;
}

// Waits (up to limitSeconds) until the node, as the host's poller reads it under its session,
// has taken at least rxAtLeast audio packets (in its run) since sessionsBefore sessions were made;
// the seconds it took, or none.
std::optional<double> secondsUntilPlaying(NetNodeProbe& probe, int64_t sessionsBefore, double limitSeconds,
                                          double rxAtLeast = 200) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (elapsed() < limitSeconds) {
    probe.kick({});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (probe.sessionsMade() <= sessionsBefore) continue;
    const auto rx = statusValue(probe.statusLine(), "rx");
    if (rx && *rx >= rxAtLeast) return elapsed();
  }
  return std::nullopt;
}

// The node's status line, read afresh under the host's session.
std::string freshStatus(NetNodeProbe& probe) {
  const std::string was = probe.statusLine();
  for (int i = 0; i < 30; ++i) {
    probe.kick({});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (probe.statusLine() != was) break;
  }
  return probe.statusLine();
}

// What the audio checks count: every frame the node could not play as sent.
long long audioFaults(const std::string& line) {
  long long sum = 0;
  for (const char* key : {"underruns", "concealed", "gaps"}) sum += statusValue(line, key).value_or(1'000'000);
  return sum;
}

// The node's processor time over the next seconds, as a share of one core.
double cpuShareOver(int pid, double seconds) {
  const auto before = processCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = processCpuSeconds(pid);
  return before && after ? (*after - *before) / seconds : 1.0;
}

}  // namespace

TEST(node_program_SessionFlood, AProgramStartAndANodeRestartPlayWithin5sUnderForgedStatFloods) {
  if (const std::string why = whyNoRoomForSockets(kRotating + 16); !why.empty()) GTEST_SKIP() << why;
  TempDir dir("node-session-flood");
  auto [key, keyPath, node] = startKeyed(dir, 0x30);
  ASSERT_TRUE(node->started()) << node->startLine();
  const UdpAddress address = *node->audioAddress();
  StatFlood flood(address, kFloodHostIp, kRotateFrom, kRotating);
  ASSERT_TRUE(flood.complete());
  // The flood runs before the program starts.
  while (flood.sent() < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // A program start: the host's poller and sender (the engine's 8-s status polls).
  SenderFeed feed({{address, key}});
  feed.setPollEverySeconds(8);
  const auto programStart = std::chrono::steady_clock::now();
  std::string error;
  ASSERT_TRUE(feed.start(&error)) << error;
  const auto started = secondsUntilPlaying(feed.probe(0), 0, 5.0);
  const double startSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - programStart).count();
  ASSERT_TRUE(started) << "the node did not play within 5 s of the program's start; its status: "
                       << feed.probe(0).statusLine();
  std::printf("program start under the flood: the node plays after %.2f s\n", startSeconds);
  EXPECT_LE(startSeconds, 5.0);

  // A node restart on the same port: its hello reaching the host prompts the poller (the remote's
  // hello route calls prompt; here the test stands in for it).
  const int64_t before = feed.probe(0).sessionsMade();
  EXPECT_EQ(node->stop(), 0);
  node = std::make_unique<NodeProcess>(nodeArgs(keyPath, address.port));
  ASSERT_TRUE(node->started()) << node->startLine();
  const auto restart = std::chrono::steady_clock::now();
  feed.probe(0).prompt({});
  const auto again = secondsUntilPlaying(feed.probe(0), before, 5.0);
  const double restartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
  ASSERT_TRUE(again) << "the restarted node did not play within 5 s; its status: " << feed.probe(0).statusLine();
  std::printf("node restart under the flood: it plays after %.2f s (%lld forged STATs sent)\n", restartSeconds,
              (long long)flood.sent());
  EXPECT_LE(restartSeconds, 5.0);
  feed.stop();
  EXPECT_EQ(node->stop(), 0);
}

// One recorded opening of the host's run replayed at 100 a second from the host's own address and
// at 100 a second from 1,000 others, and openings of an earlier run stamped an hour ahead: a node
// that restarts, and a host that starts its sessions afresh, play within 5 s. (A replay is
// answered once at most, an opening from the future displaces nothing, and the host's own
// initiations never wait behind the cookie replies its address was sent for the replays.)
TEST(node_program_SessionFlood, RecordedAndFutureOpeningsKeepNoNodeOrHostFromPlaying) {
  constexpr int kOthers = 1000;
  if (const std::string why = whyNoRoomForSockets(kOthers + 16); !why.empty()) GTEST_SKIP() << why;
  TempDir dir("node-replayed-openings");
  auto [key, keyPath, node] = startKeyed(dir, 0x50);
  ASSERT_TRUE(node->started()) << node->startLine();
  const UdpAddress address = *node->audioAddress();
  auto feed = std::make_unique<SenderFeed>(std::vector<SenderFeed::Target>{{address, key}});
  std::string error;
  ASSERT_TRUE(feed->start(&error)) << error;
  ASSERT_TRUE(secondsUntilPlaying(feed->probe(0), 0, 10.0)) << feed->probe(0).statusLine();

  const auto hostStatics = *NodeSession::derivedStatics(key, true);
  auto opening = [&](uint64_t run, uint64_t stamp) {
    NodeSession::Initiation initiation(key, hostStatics, run, stamp);
    const auto bytes = *initiation.message();
    return std::vector<std::vector<uint8_t>>{{bytes.begin(), bytes.end()}};
  };
  constexpr uint64_t kHourUs = 3600ull * 1000 * 1000;
  const auto recorded = opening(NodeSession::hostRun(), NodeSession::nextStamp());
  const auto future = opening(0x5eed, NodeSession::nextStamp() + kHourUs);
  InitiationFlood fromHost(address, recorded, kFloodHostIp, 1, 100);
  InitiationFlood fromOthers(address, recorded, kRotateFrom, kOthers, 100);
  InitiationFlood ahead(address, future, kFloodHostIp, 1, 100);
  ASSERT_TRUE(fromHost.complete() && fromOthers.complete() && ahead.complete());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a node restart" : "a host restart");
    const int64_t before = feed->probe(0).sessionsMade();
    const double rxBefore = statusValue(freshStatus(feed->probe(0)), "rx").value_or(0);
    const auto restart = std::chrono::steady_clock::now();
    if (round == 0) {
      EXPECT_EQ(node->stop(), 0);
      node = std::make_unique<NodeProcess>(nodeArgs(keyPath, address.port));
      ASSERT_TRUE(node->started()) << node->startLine();
      // The replays reach the new node first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      feed->probe(0).prompt({});
    } else {
      feed.reset();
      feed = std::make_unique<SenderFeed>(std::vector<SenderFeed::Target>{{address, key}});
      ASSERT_TRUE(feed->start(&error)) << error;
    }
    const auto played = round == 0 ? secondsUntilPlaying(feed->probe(0), before, 5.0)
                                   : secondsUntilPlaying(feed->probe(0), -1, 5.0, rxBefore + 200);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
    ASSERT_TRUE(played) << "no audio within 5 s; its status: " << feed->probe(0).statusLine();
    std::printf("%s under replayed and future openings: the node plays after %.2f s (%lld + %lld + %lld sent, "
                "%lld + %lld + %lld answered)\n",
                round == 0 ? "node restart" : "host restart", seconds, (long long)fromHost.sent(),
                (long long)fromOthers.sent(), (long long)ahead.sent(), (long long)fromHost.answers(),
                (long long)fromOthers.answers(), (long long)ahead.answers());
    EXPECT_LE(seconds, 5.0 + (round == 0 ? 0.3 : 0));
  }
  feed->stop();
  EXPECT_EQ(node->stop(), 0);
}

// 10,000 forged initiations a second from 1,000 addresses at a playing node (they fail mac1: one
// HMAC each), then 1,000 distinct valid initiations of an earlier host run, captured and cycled at
// 10,000 a second from 1,000 addresses, at a node that restarts (they hold mac1, and a node under
// load answers them only with a cookie its holder cannot open): the node plays on with no
// underrun, gap or concealed frame, the restarted node plays within 5 s, and its processor time
// stays within 5 % of a core above what it uses playing alone. Run in a network namespace of its
// own (tests/nodeprog/in-own-netns.sh), whose loopback holds the thousand addresses.
TEST(DISABLED_NodeHandshakeFlood, PlayingAndRestartedNodesPlayOn) {
  constexpr int kSources = 1000;
  constexpr int kPerSecond = 10'000;
  constexpr uint32_t kFloodFrom = 0x7fdb0001;  // 127.219.0.1 …
  if (const std::string why = whyNoRoomForSockets(kSources + 16); !why.empty()) GTEST_SKIP() << why;
  TempDir dir("node-handshake-flood");
  auto [key, keyPath, node] = startKeyed(dir, 0x60);
  ASSERT_TRUE(node->started()) << node->startLine();
  const UdpAddress address = *node->audioAddress();
  SenderFeed feed({{address, key}});
  std::string error;
  ASSERT_TRUE(feed.start(&error)) << error;
  ASSERT_TRUE(secondsUntilPlaying(feed.probe(0), 0, 10.0)) << feed.probe(0).statusLine();
  const double idle = cpuShareOver(node->pid(), 3.0);

  std::vector<std::vector<uint8_t>> forged(kSources, std::vector<uint8_t>(NodeSession::kInitBytes));
  for (auto& f : forged) {
    ASSERT_TRUE(SecureRandom::fill(f.data(), f.size()));
    std::memcpy(f.data(), "QHK1", 4);
  }
  long long faultsBefore = audioFaults(freshStatus(feed.probe(0)));
  double forgedShare = 0;
  {
    InitiationFlood flood(address, forged, kFloodFrom, kSources, kPerSecond);
    ASSERT_TRUE(flood.complete());
    forgedShare = cpuShareOver(node->pid(), 5.0);
    std::printf("forged initiations: %lld sent, %lld answered; node CPU %.1f %% of a core (idle playing %.1f %%)\n",
                (long long)flood.sent(), (long long)flood.answers(), 100 * forgedShare, 100 * idle);
    EXPECT_EQ(flood.answers(), 0);
  }
  EXPECT_EQ(audioFaults(freshStatus(feed.probe(0))), faultsBefore) << feed.probe(0).statusLine();
  EXPECT_LE(forgedShare - idle, 0.05);

  // Openings of an earlier host run, as a recording of the wire holds them (valid mac1, stamps
  // older than anything the host sends now).
  const auto hostStatics = *NodeSession::derivedStatics(key, true);
  std::vector<std::vector<uint8_t>> captured;
  for (int i = 0; i < kSources; ++i) {
    NodeSession::Initiation opening(key, hostStatics, 0x5eed, NodeSession::nextStamp());
    const auto bytes = *opening.message();
    captured.emplace_back(bytes.begin(), bytes.end());
  }
  InitiationFlood replay(address, captured, kFloodFrom, kSources, kPerSecond);
  ASSERT_TRUE(replay.complete());
  const int64_t sessionsBefore = feed.probe(0).sessionsMade();
  EXPECT_EQ(node->stop(), 0);
  node = std::make_unique<NodeProcess>(nodeArgs(keyPath, address.port));
  ASSERT_TRUE(node->started()) << node->startLine();
  const auto restart = std::chrono::steady_clock::now();
  feed.probe(0).prompt({});
  const auto again = secondsUntilPlaying(feed.probe(0), sessionsBefore, 5.0);
  const double restartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
  ASSERT_TRUE(again) << "the restarted node did not play within 5 s; its status: " << feed.probe(0).statusLine();
  faultsBefore = audioFaults(freshStatus(feed.probe(0)));
  const double replayShare = cpuShareOver(node->pid(), 5.0);
  std::printf("captured openings: the restarted node plays after %.2f s; %lld sent, %lld answered (cookie replies); "
              "node CPU %.1f %% of a core (idle playing %.1f %%)\n",
              restartSeconds, (long long)replay.sent(), (long long)replay.answers(), 100 * replayShare, 100 * idle);
  EXPECT_EQ(audioFaults(freshStatus(feed.probe(0))), faultsBefore) << feed.probe(0).statusLine();
  EXPECT_LE(replayShare - idle, 0.05);
  feed.stop();
  EXPECT_EQ(node->stop(), 0);
}
