// The real node behind the Wi-Fi relay, streamed to by the host's real sender: a stall of the link
// longer than the margin is one hole, which the node adds to its dropped frames whole and the
// host's status poller counts once, at its length. (Some 12 s of real time: the stream begins
// once the host's clock fit holds eight round trips.) And the real node fed by hand: audio the
// host skipped without numbering it is one hole at its length too.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "support/LinkRelay.hpp"

TEST(node_program_WifiProcess, AStallLongerThanTheMarginIsOneHoleCountedOnce) {
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "40"});
  ASSERT_TRUE(node.started()) << node.startLine();
  // A link that only stalls: 400 ms, once the stream plays.
  WifiLinkProfile link;
  link.name = "stall";
  link.stallUs = 400'000;
  link.stallEveryUs = 1000e6;
  LinkRelay relay(*node.audioAddress(), link, 1, 1000);
  ASSERT_TRUE(relay.start());
  SenderFeed feed({{relay.address(), std::nullopt}});
  feed.setJitterMargin(0, 75);
  std::string error;
  ASSERT_TRUE(feed.start(&error)) << error;
  // The stream begins once the host's fit holds eight round trips, one a second.
  for (int i = 0; i < 200 && statusValue(queryStatus(*node.audioAddress()).value_or(""), "mode").value_or(0) != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The host's status poll (one every 2 s) has read the node's drops so far: what the stream's
  // start cost (a slam while the host's fit settles, on a loaded machine) stays out of the count.
  // Each count keeps the node's line it was read from: a single query more could go unanswered
  // within its 800 ms on a loaded core. Both lines go with a failure: a slam, a reset or late
  // packets beside the hole say whether the output jumped or the stream began anew around it.
  const auto probeCaughtUp = [&](long long* drops, std::string* status) {
    const auto line = queryStatus(*node.audioAddress());
    *drops = line ? statusValue(*line, "drops").value_or(-1) : -1;
    if (line) *status = *line;
    return *drops >= 0 && feed.probe(0).telemetry().servoSkips == *drops;
  };
  long long dropsBefore = -1;
  std::string before;
  for (int i = 0; i < 200 && !probeCaughtUp(&dropsBefore, &before); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(dropsBefore, 0);
  const int64_t holesBefore = feed.probe(0).telemetry().deliveryHoles;
  relay.stallAfter(0.2);
  // Past the stall, until the host's status poll has read the drops it cost.
  long long dropsAfter = -1;
  std::string after;
  for (int i = 0; i < 200 && !(probeCaughtUp(&dropsAfter, &after) && dropsAfter > dropsBefore); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const NetNodeProbe::Telemetry telemetry = feed.probe(0).telemetry();
  feed.stop();
  ASSERT_GT(dropsAfter, dropsBefore) << after;
  const long long drops = dropsAfter - dropsBefore;
  const std::string lines = "before: " + before + "\nafter:  " + after;
  // The frames due while nothing came: the stall less what the margin held, give or take the
  // stream's own path and the output's blocks.
  EXPECT_GE(drops, 240 * 48) << lines;
  EXPECT_LE(drops, 400 * 48) << lines;
  EXPECT_EQ(telemetry.deliveryHoles - holesBefore, 1) << lines;
  EXPECT_NEAR(double(telemetry.lastHoleMs), double(drops) / 48, 1) << lines;
}

// A host that cannot time its audio skips it without numbering it: the packets after 1.5 s of
// skipped audio carry on the numbers and are due 1.5 s later than those numbers say. The node
// hears 1.5 s of silence and counts it as one hole of that length, and throws none of the audio
// after it away as late (some 3 s of real time).
TEST(node_program_WifiProcess, AudioTheHostSkippedIsOneHoleAtItsLength) {
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "40"});
  ASSERT_TRUE(node.started()) << node.startLine();
  const UdpAddress to = *node.audioAddress();
  auto socket = UdpSocket::open();
  ASSERT_TRUE(socket);
  socket->setReceiveTimeout(800'000);
  // The node's clock against this one, from one round trip.
  const uint64_t t0 = HostClock::now() / 1000;
  ASSERT_TRUE(socket->sendTo(to, NodeWire::timq(t0)));
  std::array<uint8_t, 64> reply;
  const auto got = socket->receive(reply);
  const double t3 = double(HostClock::now()) / 1000;
  ASSERT_TRUE(got);
  NodeWire::TimeReply r;
  ASSERT_EQ(NodeWire::acceptTimeReply({reply.data(), *got}, t0, nullptr, &r), NodeWire::ReplyVerdict::accepted);
  const double offsetUs = double(r.recvUs) - (double(t0) + t3) / 2;

  constexpr double kPacketUs = 1250, kMarginUs = 150'000;
  constexpr int64_t kGapFrom = 800, kGapTo = 2000, kPackets = 2400;  // 1 s, 1.5 s skipped, 0.5 s
  std::vector<float> samples(60, 0.25f);
  std::array<uint8_t, NodeWire::kMaxPacketBytes> packet;
  const double startUs = double(HostClock::now()) / 1000 + 10'000;
  for (int64_t k = 0; k < kPackets; ++k) {
    if (k >= kGapFrom && k < kGapTo) continue;
    const double sendUs = startUs + double(k) * kPacketUs;
    const auto wait = int64_t(sendUs - double(HostClock::now()) / 1000);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    NodeWire::AudioHeader h;
    h.sequence = uint32_t(k < kGapTo ? k : k - (kGapTo - kGapFrom));
    h.lanes = 1;
    h.restart = k == 0;
    h.timed = true;
    h.playoutUs = uint64_t(sendUs + offsetUs + kMarginUs);
    const auto len = NodeWire::writeAudioPacket(packet, NodeWire::PacketKind::twk2, h, samples, nullptr);
    ASSERT_TRUE(socket->sendTo(to, {packet.data(), len}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto status = queryStatus(to);
  ASSERT_TRUE(status);
  // The 1.5 s, give or take the output's blocks at its ends.
  EXPECT_NEAR(double(statusValue(*status, "drops").value_or(-1)), 1.5 * 48000, 20 * 48) << *status;
  EXPECT_EQ(statusValue(*status, "late"), 0) << *status;
  EXPECT_EQ(statusValue(*status, "resets"), 1) << *status;
}
