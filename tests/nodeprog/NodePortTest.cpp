// The node's audio port is its own: a socket of the same user bound to the port's specific
// address while the node serves every address is said at once, and a flood of time requests on
// the request socket, from one loopback sender as fast as it sends, leaves the audio whole; the
// time replies leave in the voice queue.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/send/TrafficClass.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "support/TempDir.hpp"
#include "support/SocketOptionProbe.hpp"

// A shadow on the node's port: an IPv4 socket on the loopback address, or an IPv6 one on its
// IPv4-mapped form (which the kernel hands the same datagrams); each a case of its own.
class node_program_PortShadow : public testing::TestWithParam<bool> {};

TEST_P(node_program_PortShadow, IsSaidAtOnce) {
  const bool v6 = GetParam();
  TempDir dir("node-shadow");
  const auto err = dir / "node.err";
  NodeProcess node({"--port", "0", "--no-ifs", "--no-mirror", "--playout-ms", "150", "--output", "sim"}, err.string());
  ASSERT_TRUE(node.started()) << wholeFile(err);
  const uint16_t port = node.audioAddress()->port;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  int bound;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    const sockaddr_in sa = UdpAddress::loopback(port).toSockaddr();
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (bound != 0) {
    const int error = errno;
    ::close(fd);
    GTEST_SKIP() << "this kernel refuses a second socket on the node's port (" << std::strerror(error)
                 << "): no shadow can take the node's datagrams, so there is none to say";
  }
  const std::string at = v6 ? "[::ffff:127.0.0.1]:" : "127.0.0.1:";
  const std::string said = "bound to this node's audio port at " + at + std::to_string(port) +
                           ": datagrams sent to that address reach it, not the node";
  const auto start = std::chrono::steady_clock::now();
  while (wholeFile(err).find(said) == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(wholeFile(err).find(said), std::string::npos) << wholeFile(err);
  EXPECT_NE(wholeFile(err).find("the port watch reads the IPv4 table and the IPv6 table"), std::string::npos)
      << wholeFile(err);
  std::printf("said after %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Families, node_program_PortShadow, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "IPv4MappedIPv6" : "IPv4");
                         });

// A stream plays while one loopback sender floods the node with time requests as fast as it can
// send them for 3 s: no packet of the stream arrives late, and no hole is healed or concealed.
// The stream plays 150 ms behind, as a node on a busy link does: with 60 ms the test's own feeder,
// held off a loaded processor for tens of ms beside the node and the flooder, made its packets
// late without any flood (5 of 9 runs on one shared core). It checks that a flood costs the audio
// nothing on this machine; it does not tell a node that drains its request socket before the audio
// from one that takes two batches a turn (both pass), so it is no proof of that rule.
TEST(node_program_Ports, ATimeRequestFloodLeavesTheAudioWhole) {
  // Unsplit, the port's time requests wait behind the audio: the node says so, and a flood then
  // costs the stream what it costs.
  if (const auto why = socket_probe::portSteeringRefused()) GTEST_SKIP() << *why;
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "150",
                    "--output", "sim"});
  ASSERT_TRUE(node.started()) << node.startLine();
  const auto audio = *node.audioAddress();
  SenderFeed feeder({{audio, std::nullopt}});
  std::string feedError;
  ASSERT_TRUE(feeder.start(&feedError)) << feedError;
  // The counters before the flood are those of the status line that shows the stream playing.
  std::optional<std::string> before;
  for (int i = 0; i < 100 && !(before && statusValue(*before, "rx").value_or(0) > 200); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = queryStatus(audio);
  }
  ASSERT_TRUE(before && statusValue(*before, "rx").value_or(0) > 200) << "the stream never played: "
                                                                       << before.value_or("no status");
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    auto s = UdpSocket::bound(*UdpAddress::parse("127.0.0.77", 0));
    if (!s) return;
    const auto request = NodeWire::timq(1);
    std::array<uint8_t, 64> sink;
    while (!done.load()) {
      for (int i = 0; i < 256; ++i) sent += s->sendTo(audio, request) ? 1 : 0;
      while (s->receiveNow(sink)) {
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  flood.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = queryStatus(audio);
  feeder.stop();
  ASSERT_TRUE(after);
  std::printf("%ld time requests in 3 s; before: %s\nafter: %s\n", sent.load(), before->c_str(), after->c_str());
  EXPECT_GT(sent.load(), 30'000) << "the flood was not sent";
  for (const char* counter : {"late", "underruns", "concealed", "gaps"}) {
    EXPECT_EQ(statusValue(*after, counter).value_or(-1), statusValue(*before, counter).value_or(-1)) << counter;
  }
  EXPECT_GT(statusValue(*after, "rx").value_or(0), statusValue(*before, "rx").value_or(0) + 2000);
}

// The node's time replies carry the voice queue's mark, as the host's requests do.
TEST(node_program_Ports, TimeRepliesLeaveInTheVoiceQueue) {
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--output", "sim"});
  ASSERT_TRUE(node.started()) << node.startLine();
  auto asker = UdpSocket::open();
  ASSERT_TRUE(asker);
  ASSERT_TRUE(UdpPacketInfo::enableTos(asker->fd()));
  std::array<uint8_t, 64> reply{};
  std::optional<UdpPacketInfo::Received> got;
  for (int attempt = 0; attempt < 20 && !got; ++attempt) {
    ASSERT_TRUE(asker->sendTo(*node.audioAddress(), NodeWire::timq(uint64_t(attempt + 1))));
    for (int wait = 0; wait < 10 && !got; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = UdpPacketInfo::receiveNow(asker->fd(), reply);
    }
  }
  ASSERT_TRUE(got) << "the node never answered";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()), 4), "TIMR");
  EXPECT_EQ(got->tos, NodeTrafficClass::kTimeTos);
}
