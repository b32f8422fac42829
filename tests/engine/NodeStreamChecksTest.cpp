// The real engine's node stream checks with loopback nodes (nothing listens): a margin or zone
// restart and its sentences, a node taken off the list while playing, unseen nodes keeping
// their tiers.
#include "EngineTestSupport.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodeTierBook.hpp"

namespace {

class NodeStreamChecks : public SimEngineTest {
 protected:
  void list(int denMarginMs, bool withLoft = true) {
    std::vector<NetNode::Entry> entries{NetNode::Entry("net:den", "127.0.0.1", "Den", 47100, false, 400, false, denMarginMs)};
    if (withLoft) entries.emplace_back("net:loft", "127.0.0.1", "Loft", 47101, false, 400, false, 40);
    NetNode::setHostsOverride(entries);
  }
  void startPlaying() {
    list(75);
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    EngineState s;
    s.devices = {routedDevice(SimAudioSystem::kSpeakerUID), routedDevice("net:den", {Role::L, Role::R}),
                 routedDevice("net:loft", {Role::L, Role::R})};
    ASSERT_EQ(start(s), std::nullopt);
    settle();
    notices.clear();
  }
  std::vector<std::string> notices;
};

TEST_F(NodeStreamChecks, MarginRestartSaysWhatChanged) {
  startPlaying();
  list(100);
  engine->nodeJitterChanged("net:den", "margin set to 100 ms");
  list(100);
  engine->nodeJitterChanged("net:den", "margin set to 100 ms");
  list(60);
  engine->nodeJitterChanged("net:den", "margin set to 60 ms");
  engine->nodeJitterChanged("net:elsewhere", "margin set to 60 ms");  // not in the array: ignored
  settle();
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Den margin set to 100 ms \u2014 jitter margin +25 ms (now 100 ms); realigning. The picture's "
                         "lip-sync figure follows at the next start.",
                         "Den margin set to 100 ms \u2014 jitter margin +0 ms (now 100 ms); realigning.",
                         "Den margin set to 60 ms \u2014 jitter margin \u221240 ms (now 60 ms); realigning. The picture's "
                         "lip-sync figure follows at the next start."}));
  engine->stop();
}

TEST_F(NodeStreamChecks, ANodeOffTheListLeavesOnceAndUnseenNodesKeepTheirTiers) {
  startPlaying();
  const auto loftTier = NetNode::sentTier("net:loft");
  ASSERT_TRUE(loftTier);
  list(75, false);
  engine->netTierCheckForTesting();
  engine->netTierCheckForTesting();
  settle();
  ASSERT_EQ(notices.size(), 1u);
  // Off the list, it is named by its uid.
  EXPECT_EQ(notices[0].rfind("loft left the node list \u2014 its stream stopped; link ", 0), 0u) << notices[0];
  EXPECT_EQ(engine->netSenders().size(), 1u);
  EXPECT_FALSE(engine->netLaneMap().count("net:loft"));
  EXPECT_FALSE(NetNode::sentTier("net:loft"));
  // Den's poller never saw it: no re-tier.
  EXPECT_TRUE(NetNode::sentTier("net:den"));
  engine->stop();
}

TEST_F(NodeStreamChecks, ZoneRestartNamesTheLagInForce) {
  startPlaying();
  engine->nodeZoneChanged("net:den");
  settle();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Den: zone stream restarted at " + std::to_string(RealAudioEngine::zoneLagInForce("net:den")) +
                            " ms behind the array.");
  engine->stop();
}

}  // namespace
