// A keyed quillary-node and the host's real status poller and sender, while forged plain "STAT"s
// flood the node at 1,000 a second with the host's own address and at 1,000 a second from 1,000
// rotating addresses: a program that starts finds the node and plays it, and a node that
// restarts plays again, each within 5 s. Nothing the host waits for is an unsigned datagram:
// it agrees a session with each node run in a handshake the node answers from an allowance of
// its own, and reads the node's status only under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodeprog/support/StatFlood.hpp"
#include "nodes/NetNodeProbe.hpp"
#include "nodes/NetNodeSender.hpp"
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

// Waits (up to limitSeconds) until the node, as the host's poller reads it under its session,
// has taken at least 200 audio packets since sessionsBefore sessions were made; the seconds it
// took, or none.
std::optional<double> secondsUntilPlaying(NetNodeProbe& probe, int64_t sessionsBefore, double limitSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (elapsed() < limitSeconds) {
    probe.kick({});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (probe.sessionsMade() <= sessionsBefore) continue;
    const auto rx = statusValue(probe.statusLine(), "rx");
    if (rx && *rx >= 200) return elapsed();
  }
  return std::nullopt;
}

}  // namespace

TEST(node_program_SessionFlood, AProgramStartAndANodeRestartPlayWithin5sUnderForgedStatFloods) {
  if (const std::string why = whyNoRoomForSockets(kRotating + 16); !why.empty()) GTEST_SKIP() << why;
  TempDir dir("node-session-flood");
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[std::size_t(i)] = uint8_t(0x30 + i);
  const std::string keyPath = writeKey(dir, key);

  auto node = std::make_unique<NodeProcess>(nodeArgs(keyPath, 0));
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
