// The real node behind the Wi-Fi relay, streamed to by the host's real sender: a stall of the link
// longer than the margin is one hole, which the node adds to its dropped frames whole and the
// host's status poller counts once, at its length. (Some 12 s of real time: the stream begins
// once the host's clock fit holds eight round trips.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/NetNodeProbe.hpp"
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
  const int64_t holesBefore = feed.probe(0).telemetry().deliveryHoles;
  relay.stallAfter(0.2);
  // Past the stall, and past the host's status poll after it (one every 2 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(2800));
  const auto status = queryStatus(*node.audioAddress());
  const NetNodeProbe::Telemetry telemetry = feed.probe(0).telemetry();
  feed.stop();
  ASSERT_TRUE(status);
  const long long drops = statusValue(*status, "drops").value_or(-1);
  // The frames due while nothing came: the stall less what the margin held, give or take the
  // stream's own path and the output's blocks.
  EXPECT_GE(drops, 240 * 48) << *status;
  EXPECT_LE(drops, 400 * 48) << *status;
  EXPECT_EQ(telemetry.deliveryHoles - holesBefore, 1) << *status;
  EXPECT_NEAR(double(telemetry.lastHoleMs), double(drops) / 48, 1) << *status;
}
