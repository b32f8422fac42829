// The healing copies of a wide stream against a burst of losses: what a node receives from the
// real sender, cut by a run of consecutive lost datagrams. A stream whose jitter margin has grown
// sends each copy further behind its packet (half the margin), so a burst longer than the 30 ms
// a copy used to follow its packet still leaves one send of every packet; a margin that grows
// while the stream plays moves the copies with no packet sent three times and none left out.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/SenderTestSupport.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"

using namespace std::chrono_literals;

namespace {

constexpr double kPacketMs = 1.25;

// Each sequence number's places in the order the datagrams came (its packet, then its copy).
std::map<uint32_t, std::vector<std::size_t>> placesOf(const std::vector<LoopbackStreamNode::Packet>& packets) {
  std::map<uint32_t, std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < packets.size(); ++i) places[packets[i].view.sequence].push_back(i);
  return places;
}

}  // namespace

TEST(node_sender_healing, ALossBurstShorterThanHalfTheMarginLeavesEveryPacketOneSend) {
  struct Case {
    int marginMs;      // the margin the stream starts with
    int liveMarginMs;  // moved to while it plays (0: not moved)
    double burstMs;    // the packets whose sends a burst takes, as time of audio
    bool everyPacketCame;
  };
  // A packet and its copy leave as two datagrams, so a burst of d ms of audio is 2 d / 1.25
  // datagrams in a row (each packet's own datagram and the copy of an older one).
  const std::vector<Case> cases{
      {0, 0, 25, true},     // within the 30 ms a copy follows by on a small margin
      {0, 0, 60, false},    // beyond it: the packets in the burst's middle lose both sends
      {75, 0, 35, true},    // a 75 ms margin: copies 37.5 ms behind
      {300, 0, 60, true},   // a 300 ms margin: copies 150 ms behind
      {300, 0, 140, true},
      {75, 300, 140, true}, // the margin grows while the stream plays
  };
  REQUIRE_ALLOCATION_PROBE();
  SenderTest::OwnThreads ownThreads;
  for (const Case& c : cases) {
    SCOPED_TRACE("margin " + std::to_string(c.marginMs) + " -> " + std::to_string(c.liveMarginMs) + " ms, burst " +
                 std::to_string(c.burstMs) + " ms");
    const std::string uid = "net:healing-" + std::to_string(c.marginMs) + "-" + std::to_string(c.liveMarginMs) + "-" +
                            std::to_string(int(c.burstMs));
    SenderTest::Environment env;
    const int margin = c.marginMs;
    NetNodeSenderLinks::links().jitterMarginMs = [margin](const std::string&) { return margin; };
    // The node answers time requests: a stream with a margin sends only timed packets.
    LoopbackStreamNode node(LoopbackStreamNode::Config{});
    env.addNode(uid, uid, node.port());
    env.setStatus(uid, "mode=2 wide=1 fmt=s32 dup=1", {});

    auto sender = NetNodeSender::forNode(uid);
    sender->start(uid, 2);
    SenderTest::StageFeeder feeder({sender}, 2);
    // The burst begins well after the copies have settled at their distance (after a move too).
    std::size_t burstFrom = 800;
    if (c.liveMarginMs > 0) {
      ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() >= 600; }, 10s));
      ASSERT_TRUE(sender->setJitterMarginLive(c.liveMarginMs));
      const std::size_t movedBy = node.packetCount();
      burstFrom = movedBy + 800;
    }
    const std::size_t burstDatagrams = std::size_t(2 * c.burstMs / kPacketMs);
    // Every copy of a packet in the burst has gone out: the copies follow by at most 160 ms.
    const std::size_t needed = burstFrom + burstDatagrams + 2 * 160 / std::size_t(kPacketMs) + 100;
    ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() >= needed; }, 20s));
    sender->stop();
    feeder.stop();
    EXPECT_EQ(sender->realTimeAllocations(), 0u);

    const auto packets = node.packets();
    const auto places = placesOf(packets);
    // No packet goes out more than twice, however the copies moved; every packet sent before
    // the last 160 ms had its copy sent.
    const uint32_t newest = packets.back().view.sequence;
    for (const auto& [seq, at] : places) {
      EXPECT_LE(at.size(), 2u) << "packet " << seq;
      if (seq >= 24 && seq + 128 < newest) {
        EXPECT_EQ(at.size(), 2u) << "packet " << seq;
      }
    }
    // The burst takes datagrams [burstFrom, burstFrom + burstDatagrams).
    const std::size_t burstTo = burstFrom + burstDatagrams;
    int lost = 0, inBurst = 0;
    for (std::size_t i = burstFrom; i < burstTo; ++i) {
      const auto& at = places.at(packets[i].view.sequence);
      if (at.front() != i) continue;  // a copy; its packet is counted where it was sent
      ++inBurst;
      bool came = false;
      for (std::size_t j : at) came |= j < burstFrom || j >= burstTo;
      lost += !came;
    }
    EXPECT_GT(inBurst, int(c.burstMs / kPacketMs) / 2);
    if (c.everyPacketCame) {
      EXPECT_EQ(lost, 0);
    } else {
      EXPECT_GT(lost, 0);
    }
  }
}
