// The quillary-node program under a flood of interface-map queries from one source address: a
// UDP source can be forged, so every answer larger than its request is held to the per-source
// answer bucket, while the host's own status and interface-map polls from its address are all
// answered.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nodeprog/AnswerRateLimit.hpp"
#include "nodeprog/support/NodeProcess.hpp"

namespace {

// The interface-map listener's address from the start line's "ifs2=ip:port".
std::optional<UdpAddress> ifsAddress(const NodeProcess& p) {
  auto v = p.startValue("ifs2");
  if (!v || *v == "off" || v->rfind(':') == std::string::npos) return std::nullopt;
  return UdpAddress::parse(v->substr(0, v->rfind(':')), uint16_t(std::stoi(v->substr(v->rfind(':') + 1))));
}

// The datagrams waiting on a socket, read without waiting.
int drain(const UdpSocket& s) {
  std::array<uint8_t, 2048> buf;
  int n = 0;
  while (s.receiveNow(buf)) ++n;
  return n;
}

}  // namespace

TEST(node_program_AnswerFlood, InterfaceMapQueriesFromOneSourceGetTheBucketsRateAndTheHostIsAnswered) {
  NodeProcess p({"--port", "0", "--bind", "127.0.0.1", "--ifs-port", "0", "--no-mirror", "--playout-ms", "150"});
  ASSERT_TRUE(p.started()) << p.startLine();
  const auto audio = p.audioAddress();
  const auto ifs = ifsAddress(p);
  ASSERT_TRUE(audio && ifs);

  auto flooder = UdpSocket::bound(*UdpAddress::parse("127.0.0.61", 0));
  auto host = UdpSocket::bound(*UdpAddress::parse("127.0.0.62", 0));
  ASSERT_TRUE(flooder && host);
  std::array<uint8_t, 20> query{'I', 'F', 'S', '2'};
  for (int i = 0; i < 16; ++i) query[std::size_t(4 + i)] = uint8_t(i * 13);
  const uint8_t stat[] = {'S', 'T', 'A', 'T'};

  // 10,000 queries in about 2 s (50 every 10 ms), while the host polls its status and the
  // interface map every half second.
  constexpr int kQueries = 10'000;
  constexpr int kPerStep = 50;
  int floodAnswers = 0;
  int hostAsks = 0;
  int hostAnswers = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int sent = 0; sent < kQueries; sent += kPerStep) {
    for (int i = 0; i < kPerStep; ++i) flooder->sendTo(*ifs, query);
    if (sent % (kPerStep * 50) == 0) {
      host->sendTo(*audio, stat);
      host->sendTo(*ifs, query);
      hostAsks += 2;
    }
    floodAnswers += drain(*flooder);
    hostAnswers += drain(*host);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  // The answers still on their way.
  flooder->setReceiveTimeout(300'000);
  host->setReceiveTimeout(300'000);
  std::array<uint8_t, 2048> buf;
  while (flooder->receive(buf)) ++floodAnswers;
  while (hostAnswers < hostAsks && host->receive(buf)) ++hostAnswers;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%d interface-map queries from one source in %.1f s: %d answered; the host's %d polls: %d answered\n",
              kQueries, seconds, floodAnswers, hostAsks, hostAnswers);
  EXPECT_GE(floodAnswers, 1);
  EXPECT_LE(floodAnswers, AnswerRateLimit::kBurst + AnswerRateLimit::kPerSecond * seconds + 1);
  EXPECT_EQ(hostAnswers, hostAsks);
  EXPECT_EQ(p.stop(), 0);
}
