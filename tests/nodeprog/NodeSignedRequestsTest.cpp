// A keyed quillary-node under attackers that forge the host's address, replay what they caught
// of the host's session requests, or rotate through 1,000 addresses: the host's own status polls
// ("STAS"), interface-map queries ("IFS3") and time requests ("TIMS") in its session are all
// answered, a replayed request is never taken again (in its session or any later one, after any
// quiet), and it earns its sender nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "nodeprog/AnswerRateLimit.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodes/hello/HelloCheck.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "support/TempDir.hpp"

namespace {

constexpr uint32_t kHostIp = 0x7f00003e;      // 127.0.0.62
constexpr uint32_t kAttackerIp = 0x7f000047;  // 127.0.0.71

// A keyed node on loopback with its interface-map port, and a session the test agreed with it
// as the host does.
struct KeyedNode {
  TempDir dir{"node-signed"};
  std::unique_ptr<NodeProcess> process;
  UdpAddress audio, ifs;
  NodeSession::Keys session;

  // withLink: a host link beside the key (a host that does not answer), so the node knows its
  // uid and answers its host's move checks.
  bool start(bool withLink = false) {
    const auto key = (dir / "node.key").string();
    std::ofstream(key) << std::string(64, 'a') << "\n";
    ::chmod(key.c_str(), 0600);
    if (withLink) {
      std::ofstream(key + ".host") << R"({"url":"http://127.0.0.1:9","token":"t","uid":"net:den","name":"Den"})"
                                   << "\n";
      ::chmod((key + ".host").c_str(), 0600);
    }
    process = std::make_unique<NodeProcess>(std::vector<std::string>{"--port", "0", "--bind", "127.0.0.1",
                                                                     "--ifs-port", "0", "--no-mirror", "--playout-ms",
                                                                     "150", "--output", "sim", "--key", key});
    if (!process->started()) return false;
    audio = *process->audioAddress();
    ifs = *process->ifsAddress();
    return renew();
  }
  // A new session, as a host run makes one.
  bool renew() {
    auto keys = NetNodeProbe::handshake(audio, std::vector<uint8_t>(32, 0xaa), 800);
    if (!keys) return false;
    session = *keys;
    return true;
  }
  std::array<uint8_t, NodeSession::kTimsBytes> tims() const {
    return NodeSession::tims(HostClock::now() / 1000, NodeSession::nextCount(), session);
  }
  std::array<uint8_t, NodeSession::kStasBytes> stas() const { return NodeSession::stas(NodeSession::nextCount(), session); }

  // n rounds of the host's time and status requests from host, each answered once, 50 ms apart
  // (within the signed requests' share, as a host asks): what a listener on the way caught.
  std::vector<std::vector<uint8_t>> caughtRounds(const UdpSocket& host, int n) const {
    std::vector<std::vector<uint8_t>> caught;
    std::array<uint8_t, 2048> buf;
    for (int i = 0; i < n; ++i) {
      const auto t = tims();
      const auto p = stas();
      for (const std::span<const uint8_t> request : {std::span<const uint8_t>(t), std::span<const uint8_t>(p)}) {
        caught.emplace_back(request.begin(), request.end());
        host.sendTo(audio, request);
        EXPECT_TRUE(host.receive(buf)) << "the host's own request in round " << i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return caught;
  }

  // rounds of a status and a time request from host in the current session, their counts from
  // count(), before() run ahead of each round, 50 ms apart: how many answers verified.
  int answeredRounds(const UdpSocket& host, int rounds, const std::function<uint64_t()>& count,
                     const std::function<void()>& before = {}) const {
    int answered = 0;
    std::array<uint8_t, 2048> buf;
    for (int i = 0; i < rounds; ++i) {
      if (before) before();
      const uint64_t asked = count();
      host.sendTo(audio, NodeSession::stas(asked, session));
      if (auto n = host.receive(buf); n && NodeSession::openStatusAnswer({buf.data(), *n}, asked, session))
        ++answered;
      const uint64_t t0 = HostClock::now() / 1000;
      const uint64_t timeCount = count();
      host.sendTo(audio, NodeSession::tims(t0, timeCount, session));
      if (auto n = host.receive(buf); n && NodeSession::acceptTimeReply({buf.data(), *n}, t0, timeCount, session,
                                                                        nullptr) == NodeWire::ReplyVerdict::accepted)
        ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answered;
  }
};

uint64_t countNow() { return NodeSession::nextCount(); }

std::array<uint8_t, 16> challengeOf(uint64_t count) {
  std::array<uint8_t, 16> c{};
  std::memcpy(c.data(), &count, sizeof count);
  return c;
}

}  // namespace

// One attack on the LAN: forged requests and replays of what the attacker caught of the host.
struct LanAttack {
  const char* name;      // the case's name, after the test's
  const char* what;
  int sources;           // forging sockets (1: one address)
  uint32_t from;         // the first forging address
  int forgedPerTick;     // well-formed STAT and IFS2 (half each, STAT first)
  int forgedEveryTicks;  // every so many 10 ms steps
  int replaysPerTick;    // replays of a caught TIMS and STAS (TIMS first)
  int replayEveryTicks;
};

// How the case reads in the test's listing.
void PrintTo(const LanAttack& attack, std::ostream* os) { *os << attack.what; }

class node_program_SignedRequestsUnderAttack : public testing::TestWithParam<LanAttack> {};

// Five seconds of each attack while the host asks every 250 ms for the status and the time and
// every 500 ms for the interface map, all signed and fresh: 20, 20 and 10 answers, every one.
// Each attack is a case of its own, so one the runner cannot hold skips alone.
TEST_P(node_program_SignedRequestsUnderAttack, TheHostsSignedRequestsAreAnsweredWhateverTheLanSends) {
  const LanAttack& c = GetParam();
  if (const std::string why = whyNoRoomForSockets(c.sources); !why.empty()) GTEST_SKIP() << why;
  KeyedNode node;
  ASSERT_TRUE(node.start()) << c.what;
  auto host = UdpSocket::bound({kHostIp, 0});
  auto hostIfs = UdpSocket::bound({kHostIp, 0});
  ASSERT_TRUE(host && hostIfs);
  std::vector<UdpSocket> forgers;
  for (int i = 0; i < c.sources; ++i) {
    auto s = UdpSocket::bound({c.from + uint32_t(i), 0});
    ASSERT_TRUE(s) << "source " << i;
    forgers.push_back(std::move(*s));
  }
  // What the attacker caught of the host: a signed time request and a status poll, each
  // taken by the node once, when the host sent it.
  const auto caughtTims = node.tims();
  const auto caughtStas = node.stas();
  host->sendTo(node.audio, caughtTims);
  host->sendTo(node.audio, caughtStas);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  drainDatagrams(*host);

  const uint8_t stat[] = {'S', 'T', 'A', 'T'};
  std::array<uint8_t, 20> ifs2{'I', 'F', 'S', '2'};
  int statusAsks = 0, timeAsks = 0, ifsAsks = 0, statusAnswers = 0, timeAnswers = 0, ifsAnswers = 0;
  int attackerAnswers = 0, sent = 0;
  std::array<uint8_t, 2048> buf;
  auto readHost = [&] {
    while (auto n = host->receiveNow(buf)) {
      if (*n >= 4 && std::memcmp(buf.data(), "TIMR", 4) == 0) ++timeAnswers;
      else ++statusAnswers;
    }
    while (hostIfs->receiveNow(buf)) ++ifsAnswers;
  };
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  std::vector<uint64_t> timeCounts;
  for (int tick = 0; tick < 500; ++tick) {
    for (int i = 0; tick % c.forgedEveryTicks == 0 && i < c.forgedPerTick; ++i, ++sent) {
      const auto& s = forgers[std::size_t(sent) % forgers.size()];
      if (i % 2) s.sendTo(node.ifs, ifs2);
      else s.sendTo(node.audio, stat);
    }
    if (tick % c.replayEveryTicks == 0) {
      for (int i = 0; i < c.replaysPerTick; ++i, ++sent) {
        const auto& s = forgers[std::size_t(sent) % forgers.size()];
        s.sendTo(node.audio, i % 2 ? std::span<const uint8_t>(caughtStas) : std::span<const uint8_t>(caughtTims));
      }
    }
    if (tick % 25 == 0) {
      host->sendTo(node.audio, node.stas());
      host->sendTo(node.audio, node.tims());
      statusAsks += 1;
      timeAsks += 1;
    }
    if (tick % 50 == 0) {
      const uint64_t count = countNow();
      const auto challenge = challengeOf(count);
      hostIfs->sendTo(node.ifs, NodeSession::ifs3(challenge, count, node.session));
      ifsAsks += 1;
    }
    readHost();
    if (c.from == kAttackerIp) attackerAnswers += drainDatagrams(forgers[0]);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host->setReceiveTimeout(500'000);
  hostIfs->setReceiveTimeout(500'000);
  while (statusAnswers + timeAnswers < statusAsks + timeAsks && host->receive(buf)) {
    if (std::memcmp(buf.data(), "TIMR", 4) == 0) ++timeAnswers;
    else ++statusAnswers;
  }
  while (ifsAnswers < ifsAsks && hostIfs->receive(buf)) ++ifsAnswers;
  if (c.from == kAttackerIp) attackerAnswers += drainDatagrams(forgers[0]);
  std::printf("%s: %d datagrams sent; the host's status %d/%d, time %d/%d, interface map %d/%d\n", c.what, sent,
              statusAnswers, statusAsks, timeAnswers, timeAsks, ifsAnswers, ifsAsks);
  EXPECT_EQ(statusAsks, 20);
  EXPECT_EQ(statusAnswers, 20) << c.what;
  EXPECT_EQ(timeAnswers, 20) << c.what;
  EXPECT_EQ(ifsAnswers, 10) << c.what;
  if (c.from == kAttackerIp) {
    // Its replays earned it nothing: its own status requests get one source's allowance.
    EXPECT_LE(attackerAnswers, AnswerRateLimit::kNewcomerTokens + AnswerRateLimit::kPerSecond * (seconds + 0.5))
        << c.what;
  }
  EXPECT_EQ(node.process->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, node_program_SignedRequestsUnderAttack,
    testing::Values(
        LanAttack{"ForgedHostAddress", "1,000 a second forged with the host's address, 1,000 replays a second", 1,
                  kHostIp, 10, 1, 10, 1},
        LanAttack{"ThousandRotatingAddresses", "the same from 1,000 rotating addresses", 1000, 0x7f010001, 10, 1, 10,
                  1},
        LanAttack{"AttackersOwnAddressSlow",
                  "one caught TIMS every 5 s from the attacker's own address, 50 STAT a second", 1, kAttackerIp, 1, 2,
                  1, 500},
        LanAttack{"AttackersOwnAddressFast", "the same at 1,000 a second", 1, kAttackerIp, 10, 1, 10, 1}),
    [](const testing::TestParamInfo<LanAttack>& info) { return std::string(info.param.name); });

// The caught requests themselves: a replay of a status poll or a time request gets no answer,
// from any address, while the next fresh one does; one a little out of order (behind a later
// one, not taken before) still does.
TEST(node_program_SignedRequests, AReplayIsNeverAnsweredAndAReorderedRequestIs) {
  KeyedNode node;
  ASSERT_TRUE(node.start());
  auto host = UdpSocket::bound({kHostIp, 0});
  auto attacker = UdpSocket::bound({kAttackerIp, 0});
  ASSERT_TRUE(host && attacker);
  host->setReceiveTimeout(500'000);
  attacker->setReceiveTimeout(300'000);
  std::array<uint8_t, 2048> buf;
  const uint64_t first = countNow();
  const auto earlier = NodeSession::tims(1, first, node.session);
  const auto later = NodeSession::tims(2, first + 1000, node.session);
  ASSERT_TRUE(host->sendTo(node.audio, later));
  EXPECT_TRUE(host->receive(buf));
  ASSERT_TRUE(host->sendTo(node.audio, earlier));
  EXPECT_TRUE(host->receive(buf)) << "a request 1,000 counts behind a later one";
  for (const auto* replay : {&earlier, &later}) {
    attacker->sendTo(node.audio, *replay);
    EXPECT_FALSE(attacker->receive(buf)) << "a replay was answered";
    host->sendTo(node.audio, *replay);
    EXPECT_FALSE(host->receive(buf)) << "a replay from the host's address was answered";
  }
  const auto poll = node.stas();
  host->sendTo(node.audio, poll);
  EXPECT_TRUE(host->receive(buf));
  attacker->sendTo(node.audio, poll);
  EXPECT_FALSE(attacker->receive(buf));
  host->sendTo(node.audio, node.stas());
  EXPECT_TRUE(host->receive(buf));
  EXPECT_EQ(node.process->stop(), 0);
}

// A host that starts again (a new session) while a replayer sends everything it caught of the
// host's last run, and the host's own: none of the caught requests is answered, in the old
// session or the new one, and the new run's status and time requests are answered 20 of 20. The
// new run counts from 1 again, as a restarted host's process does, below every count the
// replayer holds: a count taken in one session says nothing in the next.
TEST(node_program_SignedRequests, RequestsOfAnEarlierHostRunAreNeverAnsweredAgain) {
  KeyedNode node;
  ASSERT_TRUE(node.start());
  auto host = UdpSocket::bound({kHostIp, 0});
  auto replayer = UdpSocket::bound({kHostIp, 0});
  ASSERT_TRUE(host && replayer);
  host->setReceiveTimeout(800'000);
  // The old run's traffic, answered once, caught.
  const auto caught = node.caughtRounds(*host, 20);
  const NodeSession::Keys oldSession = node.session;
  ASSERT_TRUE(node.renew()) << "the new host run's handshake";
  EXPECT_FALSE(node.session.id == oldSession.id);
  int replayAnswers = 0;
  uint64_t restartedCount = 0;
  const int answered = node.answeredRounds(*host, 20, [&] { return ++restartedCount; }, [&] {
    replayAnswers += drainDatagrams(*replayer);
    for (const auto& c : caught) replayer->sendTo(node.audio, c);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  replayAnswers += drainDatagrams(*replayer);
  EXPECT_EQ(answered, 40) << "the new run's status and time requests, 20 of 20 each";
  EXPECT_EQ(replayAnswers, 0);
  EXPECT_EQ(node.process->stop(), 0);
}

// Requests caught in a session, replayed after 11 s in which the host asked nothing (longer than
// any idle reset a window with a clock would have; the window has none, so the wait is real time
// and not a stepped clock, which would stall the node's own timed waits): from the host's
// address and from the attacker's, none is answered, and the host's own next status and time
// requests are answered 20 of 20.
TEST(node_program_SignedRequests, ARequestReplayedAfterQuietIsNeverAnswered) {
  constexpr auto kQuiet = std::chrono::seconds(11);
  KeyedNode node;
  ASSERT_TRUE(node.start());
  auto host = UdpSocket::bound({kHostIp, 0});
  auto attacker = UdpSocket::bound({kAttackerIp, 0});
  ASSERT_TRUE(host && attacker);
  host->setReceiveTimeout(800'000);
  const auto caught = node.caughtRounds(*host, 5);
  std::this_thread::sleep_for(kQuiet);

  int replayAnswers = 0;
  for (const auto& c : caught) {
    host->sendTo(node.audio, c);
    attacker->sendTo(node.audio, c);
  }
  // Every replay has reached the node and been judged once this request is answered behind them.
  std::array<uint8_t, 2048> buf;
  const uint64_t marker = NodeSession::nextCount();
  host->sendTo(node.audio, NodeSession::stas(marker, node.session));
  bool markerAnswered = false;
  while (auto n = host->receive(buf)) {
    if (NodeSession::openStatusAnswer({buf.data(), *n}, marker, node.session)) {
      markerAnswered = true;
      break;
    }
    ++replayAnswers;
  }
  EXPECT_TRUE(markerAnswered) << "the host's first request after the quiet";
  replayAnswers += drainDatagrams(*attacker);

  const int answered = node.answeredRounds(*host, 20, [] { return NodeSession::nextCount(); });
  replayAnswers += drainDatagrams(*host) + drainDatagrams(*attacker);
  EXPECT_EQ(replayAnswers, 0) << "replays answered after " << kQuiet.count() << " s of quiet";
  EXPECT_EQ(answered, 40) << "the host's status and time requests after the quiet, 20 of 20 each";
  EXPECT_EQ(node.process->stop(), 0);
}

// A move check the host sent once, caught and replayed 1,000 times a second from another address:
// the node answers each challenge once, from an allowance of its own, so the replay is never
// answered and the host's session requests (every 50 ms) are answered as before.
TEST(node_program_SignedRequests, AReplayedMoveCheckIsAnsweredOnceAndDrainsNothing) {
  KeyedNode node;
  ASSERT_TRUE(node.start(true));
  auto host = UdpSocket::bound({kHostIp, 0});
  auto attacker = UdpSocket::bound({kAttackerIp, 0});
  ASSERT_TRUE(host && attacker);
  const HmacSha256Key key(std::vector<uint8_t>(32, 0xaa));
  const std::string place = node.audio.toString();
  NetNode::HelloCheck::Challenge challenge{};
  challenge.fill(0x5c);
  NetNode::HelloCheck::Datagram check{};
  ASSERT_TRUE(NetNode::HelloCheck::ask(key, "net:den", place, challenge, check));
  // The host's own check is answered (the node's hello, to a host that is not there, does not
  // hold it up: wait for the answer as a state).
  std::array<uint8_t, 2048> buf;
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    host->sendTo(node.audio, check);
    if (auto n = host->receive(buf); n && NetNode::HelloCheck::answered(key, "net:den", place, challenge, {buf.data(), *n}))
      answered = true;
  }
  ASSERT_TRUE(answered) << "the host's move check";

  const int hostAnswers = node.answeredRounds(*host, 20, countNow, [&] {
    // 50 replays before each round: 1,000 a second over its 50 ms.
    for (int i = 0; i < 50; ++i) attacker->sendTo(node.audio, check);
  });
  EXPECT_GE(hostAnswers, 38) << "of 40";
  EXPECT_EQ(drainDatagrams(*attacker), 0) << "a replayed check is never answered again";
}
