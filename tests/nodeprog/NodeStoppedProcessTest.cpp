// The real node, streamed to by the host's real sender, stopped (SIGSTOP) for 3 s while it plays
// and let go on (SIGCONT): the node says it did not run and for how long, the host's status
// poller takes the hole that follows as the node's own, and the notice names the node's computer,
// never the path. (Some 15 s of real time: the stream begins once the host's clock fit holds
// eight round trips.)
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "model/Lifecycle.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/find/Probe.hpp"

TEST(node_program_Stopped, ANodeThatDidNotRunIsToldAsItsComputer) {
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "40"});
  ASSERT_TRUE(node.started()) << node.startLine();
  SenderFeed feed({{*node.audioAddress(), std::nullopt}});
  feed.setJitterMargin(0, 75);
  std::string error;
  ASSERT_TRUE(feed.start(&error)) << error;
  for (int i = 0; i < 200 && statusValue(queryStatus(*node.audioAddress()).value_or(""), "mode").value_or(0) != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The host's poller has read the node's line once the stream plays: what the stream's start
  // cost stays out of the count.
  for (int i = 0; i < 200 && feed.probe(0).telemetry().servoSkips !=
                                 statusValue(queryStatus(*node.audioAddress()).value_or(""), "drops").value_or(-1);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const NetNodeProbe::Telemetry before = feed.probe(0).telemetry();
  ASSERT_EQ(before.stops, 0);

  // The stop is what is tested, so its length is the test's own: the node cannot run meanwhile.
  ASSERT_EQ(::kill(node.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(::kill(node.pid(), SIGCONT), 0);

  NetNodeProbe::Telemetry after = feed.probe(0).telemetry();
  for (int i = 0; i < 300 && after.deliveryHoles == before.deliveryHoles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = feed.probe(0).telemetry();
  }
  const std::string line = queryStatus(*node.audioAddress()).value_or("(no reply)");
  feed.stop();
  ASSERT_GT(after.deliveryHoles, before.deliveryHoles) << line;
  EXPECT_EQ(after.stops, 1) << line;
  EXPECT_GE(after.lastStopMs, 2900) << line;
  EXPECT_LE(after.lastStopMs, 6000) << line;
  EXPECT_TRUE(after.lastHoleStopped) << line;

  const std::string text =
      Lifecycle::holeNotice("Den", after.lastHoleMs, after.lastHoleUnderruns, after.deliveryHoles, "Wi-Fi",
                            after.lastHoleStopped ? std::optional<int64_t>(after.lastStopMs) : std::nullopt);
  EXPECT_NE(text.find("Den\u2019s computer stopped running it for \u22483 s"), std::string::npos) << text;
  EXPECT_EQ(text.find("arrived late"), std::string::npos) << text;
  EXPECT_EQ(text.find("the path, not"), std::string::npos) << text;
}
