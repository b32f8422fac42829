// The sender's time exchange against stand-in nodes on 127.0.0.1: the requests' own socket and
// queue mark, their place before the pass's audio (through a link that ignores the mark too), and
// a stream that keeps playing through a relock of its clock fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/SenderTestSupport.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/clock/TimeRequests.hpp"
#include "nodes/send/TrafficClass.hpp"
#include "platform/HostClock.hpp"
#include "support/LinkRelay.hpp"
#include "support/SocketOptionProbe.hpp"

using namespace std::chrono_literals;
using SenderTest::Environment;
using SenderTest::OwnThreads;
using SenderTest::StageFeeder;
using SenderTest::stopAndSettle;

// The first pass has a time request and a block of audio due: the request leaves first, from a
// socket of its own, marked for the voice queue; the audio is marked for the video queue below.
TEST(node_sender_time, RequestsLeaveFirstInTheirOwnQueue) {
  OwnThreads own;
  Environment env;
  LoopbackStreamNode node({});
  env.addNode("net:ns-time", "Time", node.port());
  env.setStatus("net:ns-time", "mode=2 dup=1", {});
  // The node's address resolves only once a block is staged, so the stream's first pass finds
  // the request and the audio both due.
  std::atomic<bool> reachable{false};
  NetNodeSenderLinks::links().resolve = [&](const std::string& host, uint16_t port) -> std::optional<UdpAddress> {
    if (!reachable.load()) return std::nullopt;
    return NetNodeSenderLinks::resolveIPv4(host, port);
  };
  auto sender = NetNodeSender::forNode("net:ns-time");
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-time", 2);
  std::vector<float> block(512 * 2, 0.25f);
  sender->stage(block.data(), 512, 0);
  reachable = true;
  ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() >= 8; }, 10s));
  stopAndSettle(*sender, threadsBefore);

  const auto arrivals = node.arrivalsInOrder();
  ASSERT_FALSE(arrivals.empty());
  EXPECT_EQ(arrivals.front().kind, 'T') << "the first pass's audio left before its time request";
  int requests = 0, audio = 0;
  uint16_t requestPort = 0, audioPort = 0;
  for (const auto& a : arrivals) {
    if (a.kind == 'T') {
      ++requests;
      EXPECT_EQ(a.tos, NodeTrafficClass::kTimeTos);
      requestPort = a.fromPort;
    } else if (a.kind == 'A') {
      ++audio;
      EXPECT_EQ(a.tos, NodeTrafficClass::kAudioTos);
      audioPort = a.fromPort;
    }
  }
  EXPECT_GE(requests, 1);
  EXPECT_GE(audio, 8);
  EXPECT_NE(requestPort, audioPort) << "the requests share the audio's socket";
}

// Behind a link that keeps one queue for everything, in order, each datagram 500 µs of air time
// (a slow link: a block's burst of audio, 8 or 9 datagrams, holds it 4.3 ms of every 10.7): a due
// request waits for the pass that sends audio and leads that burst, so it finds the queue as the
// block's gap left it and is answered without waiting behind the audio. Sent at whichever pass
// found it due, 9-15 of 40 requests came in behind a burst and waited up to 4 ms; now none does
// on an idle machine. On a loaded one a feeder held off the processor stages several blocks at
// once now and then, and the request that leads them may still find the burst before it queued.
TEST(node_sender_time, ARequestLeadsItsBlocksAudioThroughAQueueThatIgnoresTheMark) {
  OwnThreads own;
  Environment env;
  LoopbackStreamNode node({});
  WifiLinkProfile fifo;
  fifo.name = "fifo";
  fifo.ignoresMark = true;
  fifo.airUs = 500;
  LinkRelay relay(node.address(), fifo, 1, 1000);
  std::mutex waitsMutex;
  std::vector<double> waitsUs;  // each request's wait in the relay's queue
  relay.watch([&](int direction, std::span<const uint8_t> bytes, uint64_t arrivalNs, uint64_t dueNs) {
    if (direction != 0 || bytes.size() < 4 || bytes[0] != 'T' || bytes[1] != 'I' || bytes[2] != 'M' || dueNs == 0) return;
    std::lock_guard<std::mutex> g(waitsMutex);
    waitsUs.push_back(double(dueNs - arrivalNs) / 1000.0 - LinkRelay::kTransitUs);
  });
  ASSERT_TRUE(relay.start());
  env.addNode("net:ns-fifo", "Fifo", relay.address().port);
  env.setStatus("net:ns-fifo", "mode=2 dup=1", {});
  auto sender = NetNodeSender::forNode("net:ns-fifo");
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-fifo", 2);
  StageFeeder feeder({sender}, 2);
  ASSERT_TRUE(SenderTest::waitFor(
      [&] {
        std::lock_guard<std::mutex> g(waitsMutex);
        return waitsUs.size() >= 40;
      },
      30s));
  stopAndSettle(*sender, threadsBefore);
  feeder.stop();
  std::lock_guard<std::mutex> g(waitsMutex);
  const auto waited = std::count_if(waitsUs.begin(), waitsUs.end(), [&](double us) { return us > fifo.airUs; });
  std::printf("%lld of %zu requests waited behind audio, the longest %.0f us\n", (long long)waited, waitsUs.size(),
              *std::max_element(waitsUs.begin(), waitsUs.end()));
  EXPECT_LE(double(waited), 0.15 * double(waitsUs.size())) << "requests waited behind the audio";
  EXPECT_EQ(sender->realTimeAllocations(), 0u);
}

// A locked stream with a jitter margin (it sends nothing untimed) meets round trips 5 ms quicker
// than every one before (the node had held each reply and said it left at once, so the line is
// 2.5 ms off): once two agree, the new floor drops the samples its lock rested on, the held line
// moves onto the quick ones, and the stream keeps playing, timed, while the fit relocks near the
// new floor. The clock figure the user reads for the node stays well under a millisecond (the
// two quick round trips agree), and is gone once the stream stops.
TEST(node_sender_time, AQuickRoundTripDoesNotSilenceALockedStream) {
  OwnThreads own;
  Environment env;
  env.setZoneLagMs(80);
  LoopbackStreamNode::Config config;
  config.holdReplyUs = 5000;
  LoopbackStreamNode node(config);
  env.addNode("net:ns-relock", "Relock", node.port());
  env.setStatus("net:ns-relock", "mode=2 dup=1", {});
  auto sender = NetNodeSender::forNode("net:ns-relock");
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-relock", 2);
  StageFeeder feeder({sender}, 2);

  ASSERT_TRUE(SenderTest::waitFor([&] { return sender->clockLocked(); }, 20s)) << "the clock fit never locked";
  const auto locked = sender->fitSnapshot();
  ASSERT_TRUE(locked);
  const double oldFloor = locked->rttFloorUs();
  const auto tight = NetNodeSender::clockUncertaintyUs("net:ns-relock");
  ASSERT_TRUE(tight) << "a locked, playing stream shows no clock figure";
  // The figure is the spread of the round trips the lock rests on. The stand-in node answers
  // from this process: on a loaded processor each half of a round trip waits for it a different
  // while, and the figure honestly grows with that (172 µs seen with a busy loop on the test's
  // one core, a few µs on an idle machine). 1 ms still reads as tight beside the relock's 2 ms
  // and more below.
  EXPECT_LT(*tight, 1000);
  const double heldOffUs = *locked->predictOffset(double(HostClock::now()) / 1000) - config.offsetUs;
  EXPECT_LT(heldOffUs, -2000) << "the held replies did not lean the line";
  // Enough for two of the largest groups the requests go in (each offers its quickest reply).
  node.revealHold(2 * NodeTimeRequests::kSpreadGroupRequests);
  // The quick round trips were taken once the floor fell.
  ASSERT_TRUE(SenderTest::waitFor(
      [&] {
        const auto fit = sender->fitSnapshot();
        return fit && fit->rttFloorUs() < oldFloor - 4000;
      },
      20s));
  const auto relocking = sender->fitSnapshot();
  const auto loose = sender->clockUncertaintyUs();
  EXPECT_TRUE(relocking->relocking()) << "the new floor left a fit that stands on its own";
  ASSERT_TRUE(loose);
  EXPECT_LT(*loose, 1000) << "two quick round trips that agree leave the figure loose";
  EXPECT_NEAR(*relocking->predictOffset(double(HostClock::now()) / 1000), config.offsetUs, 1000)
      << "the held line did not move onto the quick round trips";
  // Audio keeps coming, every packet timed, for the next second and a half of staged audio
  // (the feeder's pace) after the floor fell.
  const std::size_t before = node.packetCount();
  const int64_t blocksBefore = feeder.blocks();
  ASSERT_TRUE(SenderTest::waitFor([&] { return feeder.blocks() >= blocksBefore + 140; }, 20s));
  const std::size_t after = node.packetCount();
  stopAndSettle(*sender, threadsBefore);
  feeder.stop();
  EXPECT_FALSE(sender->clockUncertaintyUs()) << "a stopped stream still shows a clock figure";
  EXPECT_GT(after, before + 600) << "the stream fell silent at the relock";
  const auto packets = node.packets();
  for (std::size_t i = before; i < std::min(after, packets.size()); ++i)
    ASSERT_TRUE(packets[i].view.timed()) << "packet " << i << " went untimed";
  EXPECT_EQ(sender->realTimeAllocations(), 0u);
}

// A node that never answers the time: the stream asks every 100 ms (its fit never locks) and
// reads its time socket a few times for each request, not at every pass (a thousand system calls
// a second for each such node on the hub).
TEST(node_sender_time, AnUnansweredRequestCostsAFewReadsNotOneAPass) {
  // Without arrival stamps the time socket is read at every pass, as it must be there.
  if (const auto why = socket_probe::arrivalStampsRefused()) GTEST_SKIP() << *why;
  OwnThreads own;
  Environment env;
  LoopbackStreamNode::Config silent;
  silent.answerTime = false;
  LoopbackStreamNode node(silent);
  env.addNode("net:ns-unanswered", "Unanswered", node.port());
  env.setStatus("net:ns-unanswered", "mode=2 dup=1", {});
  auto sender = NetNodeSender::forNode("net:ns-unanswered");
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-unanswered", 2);
  StageFeeder feeder({sender}, 2);
  // Statistics windows close every 200 ms until the fit locks: four hold about eight requests.
  std::optional<NetNodeSender::Stats> st;
  ASSERT_TRUE(SenderTest::waitFor(
      [&] {
        st = NetNodeSender::statsFor("net:ns-unanswered");
        return st && st->windows >= 4;
      },
      20s));
  const int requests = node.timeRequests();
  stopAndSettle(*sender, threadsBefore);
  feeder.stop();
  ASSERT_GE(requests, 2);
  // Reads 0, 1, 3, 7, 15, 31, 63 and 95 ms after a request and one before the next: nine a
  // request, where reading at every pass made about a hundred.
  EXPECT_LE(st->timeReads, 10 * (requests + 1)) << requests << " requests";
}
