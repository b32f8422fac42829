// The quillary-node program under floods of forged requests: a UDP source can be forged, so
// every answer is held to the node's budget (one source, or many in rotation, get no more than
// their share), and a request that fails its check (malformed, truncated, a bad tag) spends no
// allowance, so datagrams forged with the host's address cannot silence the host's own polls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nodeprog/AnswerRateLimit.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Wire.hpp"
#include "support/TempDir.hpp"

TEST(node_program_AnswerFlood, InterfaceMapQueriesFromOneSourceGetTheBucketsRateAndTheHostIsAnswered) {
  NodeProcess p({"--port", "0", "--bind", "127.0.0.1", "--ifs-port", "0", "--no-mirror", "--playout-ms", "150"});
  ASSERT_TRUE(p.started()) << p.startLine();
  const auto audio = p.audioAddress();
  const auto ifs = p.ifsAddress();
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
    floodAnswers += drainDatagrams(*flooder);
    hostAnswers += drainDatagrams(*host);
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

namespace {

// The node's arguments, with its key file when keyed.
std::vector<std::string> nodeArgs(const TempDir& dir, bool keyed) {
  std::vector<std::string> a = {"--port", "0", "--bind", "127.0.0.1", "--ifs-port", "0", "--no-mirror",
                                "--playout-ms", "150", "--output", "sim"};
  if (keyed) {
    const auto key = (dir / "node.key").string();
    std::ofstream(key) << std::string(64, 'a') << "\n";
    ::chmod(key.c_str(), 0600);
    a.insert(a.end(), {"--key", key});
  }
  return a;
}

std::array<uint8_t, 20> ifsQuery() {
  std::array<uint8_t, 20> query{'I', 'F', 'S', '2'};
  for (int i = 0; i < 16; ++i) query[std::size_t(4 + i)] = uint8_t(i * 13);
  return query;
}

}  // namespace

// Forged sources in rotation (each request from the next address of 127.1.0.0/16), as fast as
// a LAN client sends, for 3 s: all of them together get no more answers than the open share
// (untagged requests never reach the rest of the node's budget), and the bytes the node sends
// stay within what that share allows. Each count of sources is a case of its own: one the
// runner's descriptor limit cannot hold skips alone.
class node_program_AnswerFloodFromRotatingSources : public testing::TestWithParam<int> {};

TEST_P(node_program_AnswerFloodFromRotatingSources, GetNoMoreThanTheOpenShare) {
  constexpr double kSeconds = 3;
  const int sources = GetParam();
  if (const std::string why = whyNoRoomForSockets(sources); !why.empty()) GTEST_SKIP() << why;
  NodeProcess p({"--port", "0", "--bind", "127.0.0.1", "--ifs-port", "0", "--no-mirror", "--playout-ms", "150",
                 "--output", "sim"});
  ASSERT_TRUE(p.started()) << p.startLine();
  const auto audio = p.audioAddress();
  const auto ifs = p.ifsAddress();
  ASSERT_TRUE(audio && ifs);
  std::vector<UdpSocket> forged;
  for (int i = 0; i < sources; ++i) {
    auto s = UdpSocket::bound({0x7f010000u + uint32_t(i + 1), 0});
    ASSERT_TRUE(s) << "source " << i;
    forged.push_back(std::move(*s));
  }
  const auto query = ifsQuery();
  const uint8_t stat[] = {'S', 'T', 'A', 'T'};
  // 40 requests every 10 ms (4,000 a second), status and interface map in turn.
  int sent = 0, answers = 0;
  std::size_t bytes = 0;
  std::array<uint8_t, 2048> buf;
  auto drain = [&](const UdpSocket& s) {
    while (auto n = s.receiveNow(buf)) {
      ++answers;
      bytes += *n;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    for (int i = 0; i < 40; ++i, ++sent) {
      const auto& s = forged[std::size_t(sent % sources)];
      if (sent % 2) s.sendTo(*ifs, query);
      else s.sendTo(*audio, stat);
    }
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the answers still on their way
  for (const auto& s : forged) drain(s);
  std::printf("%d forged sources, %d requests in %.2f s: %d answered, %.0f bytes/s out\n", sources, sent, seconds,
              answers, double(bytes) / seconds);
  // The open share over the time the flood was sent, and the bytes it allows: every answer
  // at its largest (a status line of 512).
  const double mostAnswers = AnswerRateLimit::kOpenBurst + AnswerRateLimit::kOpenPerSecond * seconds;
  EXPECT_GE(sent, 8000) << "the flood was not sent";
  EXPECT_LE(answers, mostAnswers) << sources << " sources";
  EXPECT_LE(double(bytes), mostAnswers * 512) << sources << " sources";
  EXPECT_EQ(p.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, node_program_AnswerFloodFromRotatingSources, testing::Values(128, 1000),
                         testing::PrintToStringParamName());

// A stand-in host polls the status and the interface map every 0.5 s from its address while
// 100 malformed datagrams a second arrive with that address (unkeyed and keyed node), and 100
// well-formed time requests a second with bad tags (keyed node): it gets all 20 answers.
TEST(node_program_AnswerFlood, ForgedDatagramsWithTheHostsAddressCannotSilenceIt) {
  std::array<uint8_t, 20> badTag = NetNodeSign::tims(1234, NetNodeSign::Key(std::vector<uint8_t>(32, 0x55)));
  const std::vector<std::vector<uint8_t>> malformed = {
      {'T', 'I', 'M', 'Q', 0},                                      // truncated time request
      {'T', 'I', 'M', 'S', 1, 2, 3, 4, 5, 6, 7, 8, 9},              // truncated signed one
      {'I', 'F', 'S', '2', 1, 2, 3},                                 // truncated interface-map query
      {'S', 'T', 'A', 'T', 'S'},                                     // a status request with a tail
      {'T', 'W', 'K', '2', 0, 0},                                    // a truncated audio packet
  };
  struct Case {
    const char* what;
    bool keyed;
    bool badTags;
  };
  for (const Case c : {Case{"unkeyed, malformed", false, false}, Case{"keyed, malformed", true, false},
                       Case{"keyed, bad tags", true, true}}) {
    TempDir dir;
    NodeProcess p(nodeArgs(dir, c.keyed));
    ASSERT_TRUE(p.started()) << p.startLine();
    const auto audio = p.audioAddress();
    const auto ifs = p.ifsAddress();
    ASSERT_TRUE(audio && ifs);
    auto host = UdpSocket::bound(*UdpAddress::parse("127.0.0.62", 0));
    auto forger = UdpSocket::bound(*UdpAddress::parse("127.0.0.62", 0));  // the host's address
    ASSERT_TRUE(host && forger);
    const auto query = ifsQuery();
    const uint8_t stat[] = {'S', 'T', 'A', 'T'};
    int asks = 0, answers = 0, forgedSent = 0;
    std::array<uint8_t, 2048> buf;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int tick = 0; tick < 500; ++tick) {  // 5 s of 10 ms steps
      // One forged datagram a step to each port (100 a second each), before the host's poll.
      if (c.badTags) {
        forger->sendTo(*audio, badTag);
      } else {
        const auto& m = malformed[std::size_t(tick) % malformed.size()];
        forger->sendTo(tick % 2 ? *ifs : *audio, m);
      }
      ++forgedSent;
      if (tick % 50 == 0) {
        host->sendTo(*audio, stat);
        host->sendTo(*ifs, query);
        asks += 2;
      }
      while (host->receiveNow(buf)) ++answers;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    host->setReceiveTimeout(500'000);
    while (answers < asks && host->receive(buf)) ++answers;
    std::printf("%s: %d forged datagrams with the host's address; the host's %d polls: %d answered\n", c.what,
                forgedSent, asks, answers);
    EXPECT_EQ(asks, 20);
    EXPECT_EQ(answers, 20) << c.what;
    if (c.keyed) {
      auto line = queryStatus(*audio);
      ASSERT_TRUE(line);
      if (c.badTags) {
        // Counted as refused requests: rej_auth is the audio's alone (what the user reads as
        // "the node refuses our packets").
        EXPECT_GE(statusValue(*line, "rej_req").value_or(0), 400) << *line;
        EXPECT_EQ(statusValue(*line, "rej_auth").value_or(-1), 0) << *line;
      }
    }
    EXPECT_EQ(p.stop(), 0);
  }
}
