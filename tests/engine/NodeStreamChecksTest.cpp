// The real engine's node stream checks with loopback nodes (nothing listens): a margin or zone
// restart and its sentences, a node taken off the list while playing, unseen nodes keeping
// their tiers.
#include <chrono>
#include <thread>

#include "EngineTestSupport.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/TierBook.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "support/nodes/QuietPort.hpp"

namespace {

class NodeStreamChecks : public SimEngineTest {
 protected:
  // The two nodes' ports: held by the test, never answered.
  QuietPort denPort, loftPort;
  void list(int denMarginMs, bool withLoft = true) {
    std::vector<NetNode::Entry> entries{
        NetNode::Entry("net:den", "127.0.0.1", "Den", denPort.port(), false, 400, false, denMarginMs)};
    if (withLoft) entries.emplace_back("net:loft", "127.0.0.1", "Loft", loftPort.port(), false, 400, false, 40);
    NetNode::setHostsOverride(entries);
  }
  void startPlaying() {
    list(75);
    playDenAndLoft();
  }
  // Starts the array on the computer's speaker, den and loft, as listed.
  void playDenAndLoft() {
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

TEST_F(NodeStreamChecks, AMarginMoveSaysWhatChangedAndKeepsTheStream) {
  startPlaying();
  const uint64_t generation = NetNodeSender::existing("net:den")->generation();
  list(100);
  engine->nodeJitterChanged("net:den", "margin set to 100 ms");
  list(100);
  engine->nodeJitterChanged("net:den", "margin set to 100 ms");
  list(60);
  engine->nodeJitterChanged("net:den", "margin set to 60 ms");
  engine->nodeJitterChanged("net:elsewhere", "margin set to 60 ms");  // not in the array: ignored
  settle();
  // Players are told the array's latency after each move (the tap's published figure); a
  // smaller margin steps down 1 ms a check (a second), so the speakers' delays slew with the
  // node's, and while a step glides players are told the margin it glides from: never a figure
  // ahead of the stream.
  const long toldAt100 = std::lround(engine->alignmentFiguresForTesting().publishedLatencyMs);
  ASSERT_GT(toldAt100, 60);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "Den margin set to 100 ms \u2014 jitter margin +25 ms (now 100 ms); realigned while playing."
                        " Players are told " + std::to_string(toldAt100) + " ms.");
  EXPECT_EQ(notices[1], "Den margin set to 100 ms \u2014 jitter margin +0 ms (now 100 ms); realigned while playing.");
  EXPECT_EQ(notices[2], "Den margin set to 60 ms \u2014 jitter margin \u221240 ms (now 99 ms, gliding to 60 ms); "
                        "realigned while playing. Players are told " + std::to_string(toldAt100) + " ms.");
  auto den = NetNodeSender::existing("net:den");
  EXPECT_EQ(den->jitterMarginMs(), 99);
  std::vector<int> steps;
  for (int check = 0; check < 60 && den->jitterMarginMs() > 60; ++check) {
    engine->jitterPolicyCheckForTesting();
    steps.push_back(den->jitterMarginMs());
    EXPECT_EQ(std::lround(engine->alignmentFiguresForTesting().publishedLatencyMs), toldAt100 - int(steps.size()))
        << "the step before, which the node is gliding from";
  }
  ASSERT_EQ(steps.size(), 39u);
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], 98 - int(i));
  engine->jitterPolicyCheckForTesting();
  EXPECT_EQ(std::lround(engine->alignmentFiguresForTesting().publishedLatencyMs), toldAt100 - 40) << "glided to 60 ms";
  EXPECT_EQ(notices.size(), 3u) << "the glide's steps are not announced one by one";
  EXPECT_EQ(den->generation(), generation) << "no stop and start for a margin";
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

// A node that leaves the routing while the array plays (forgotten: its roles emptied) takes its
// stage block with it; every other node still stages into its own sender, not the one whose
// slot the leaver's going freed. Each node in turn leaves.
TEST_F(NodeStreamChecks, ANodeThatLeavesTheRoutingLeavesTheOthersOnTheirOwnSenders) {
  for (const std::string leaver : {"net:den", "net:loft"}) {
    startPlaying();
    EngineState s;
    s.devices = {routedDevice(SimAudioSystem::kSpeakerUID)};
    for (const std::string uid : {"net:den", "net:loft"}) {
      if (uid == leaver) {
        DeviceRenderState emptied = routedDevice(uid, {});
        s.devices.push_back(emptied);
      } else {
        s.devices.push_back(routedDevice(uid, {Role::L, Role::R}));
      }
    }
    engine->apply(s);
    settle();
    const auto plan = engine->core().currentPlan();
    const auto front = engine->core().currentFront();
    ASSERT_TRUE(plan && front);
    ASSERT_EQ(plan->netBlocks.size(), 1u) << leaver;
    const auto& block = plan->netBlocks[0];
    EXPECT_NE(block.uid, leaver);
    ASSERT_GE(block.slot, 0);
    EXPECT_EQ(front->netSenders[size_t(block.slot)].get(), NetNodeSender::existing(block.uid).get())
        << block.uid << " stages into slot " << block.slot << " after " << leaver << " left";
    engine->stop();
  }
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

// Nodes whose pollers have seen them: each answers its status queries from a stand-in on
// loopback, and its stream goes to the same port.
class SeenNodeStreamChecks : public NodeStreamChecks {
 protected:
  void TearDown() override {
    engine->stop();
    NodeStreamChecks::TearDown();
  }
  // Lists den (margin 75 ms) and, when asked, the primary node, each answering `reply`.
  void listAnswering(const std::string& denReply, bool withPrimary = false, const std::string& primaryReply = "") {
    den.setReply(denReply);
    primary.setReply(primaryReply);
    std::vector<NetNode::Entry> entries{NetNode::Entry("net:den", "127.0.0.1", "Den", den.statPort(), false, 400, false, 75)};
    if (withPrimary) entries.emplace_back(NetNode::kPiUID, "127.0.0.1", "Primary", primary.statPort());
    NetNode::setHostsOverride(entries);
    for (const auto& e : entries) poll(e.uid);
  }
  static void poll(const std::string& uid) {
    // A probe an earlier test's checks made for the uid (they run every second while the array
    // plays) still asks that test's port.
    NetNodeProbe::rebind(uid);
    auto probe = NetNodeProbe::forNode(uid);
    probe->kick();
    probe->waitForPolls();
    ASSERT_TRUE(probe->seen()) << uid;
  }
  void play(bool withPrimary = false) {
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    EngineState s;
    s.devices = {routedDevice(SimAudioSystem::kSpeakerUID), routedDevice("net:den", {Role::L, Role::R})};
    if (withPrimary) s.devices.push_back(routedDevice(NetNode::kPiUID, {Role::C}));
    ASSERT_EQ(start(s), std::nullopt);
    settle();
    notices.clear();
  }
  std::shared_ptr<NetNodeSender> denSender() const { return NetNodeSender::existing("net:den"); }
  // The node answers reply from now on; returns once a poll has taken it (its hole count reached
  // holes: one in flight may carry the reply before).
  static void reportHole(NodeStatusResponder& node, const std::string& uid, const std::string& reply, int64_t holes) {
    node.setReply(reply);
    for (int tries = 0; tries < 100 && NetNodeProbe::forNode(uid)->telemetry().deliveryHoles < holes; ++tries) {
      poll(uid);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(NetNodeProbe::forNode(uid)->telemetry().deliveryHoles, holes) << uid;
  }
  // Den and loft listed (automatic margins) and playing, past their streams' first seconds, on
  // the stall book's clock at `at`.
  void playDenAndLoftSeen(double at) {
    NetNode::resetStallBook();
    den.setReply("mode=2 ch=2 dup=1 drops=0 underruns=0 held_ms=0");
    loft.setReply("mode=2 ch=2 dup=1 drops=0 underruns=0 held_ms=0");
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", den.statPort()),
                                                          NetNode::Entry("net:loft", "127.0.0.1", "Loft", loft.statPort())});
    poll("net:den");
    poll("net:loft");
    NetNode::setStallClockForTesting(at);
    playDenAndLoft();
    engine->jitterPolicyCheckForTesting();
  }
  int denBlockLanes() {
    for (const auto& b : engine->core().currentPlan()->netBlocks) {
      if (b.uid == "net:den") return b.lanes;
    }
    return 0;
  }
  static std::string link(const char* label) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " \u2014 link %.0f of %.0f Mbps.", NetNode::sentMbps(), NetNode::linkBudgetMbps());
    return std::string(" re-tiered to ") + label + buf;
  }

  NodeStatusResponder den, primary, loft;
};

TEST_F(SeenNodeStreamChecks, APolicyMismatchMovesTheMarginOnTheSecondCheckInARowWithoutARestart) {
  listAnswering("mode=2 ch=2 dup=1");
  play();
  ASSERT_EQ(denSender()->jitterMarginMs(), 75);
  const uint64_t generation = denSender()->generation();
  auto setMargin = [&](int ms) {
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{
        NetNode::Entry("net:den", "127.0.0.1", "Den", den.statPort(), false, 400, false, ms)});
  };

  // A mismatch, a match, a mismatch: never two in a row.
  setMargin(100);
  engine->jitterPolicyCheckForTesting();
  setMargin(75);
  engine->jitterPolicyCheckForTesting();
  setMargin(100);
  engine->jitterPolicyCheckForTesting();
  settle();
  EXPECT_EQ(denSender()->generation(), generation);
  EXPECT_TRUE(notices.empty());

  engine->jitterPolicyCheckForTesting();
  settle();
  EXPECT_EQ(denSender()->generation(), generation);
  EXPECT_TRUE(denSender()->streaming());
  EXPECT_EQ(denSender()->jitterMarginMs(), 100);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Den margin set to 100 ms \u2014 jitter margin +25 ms (now 100 ms); realigned "
                                     "while playing."))
      << notices[0];
  // In force now: nothing more.
  engine->jitterPolicyCheckForTesting();
  engine->jitterPolicyCheckForTesting();
  EXPECT_EQ(denSender()->generation(), generation);
  EXPECT_EQ(notices.size(), 1u);
}

// A node whose link stalled longer than its margin (its status line shows a delivery hole of
// 200 ms at a margin of 0): the next check raises its margin to cover the stall at once, while
// it plays, and says why in the user's words with the figure players are told.
TEST_F(SeenNodeStreamChecks, AStallTheNodeReportsRaisesItsMarginAtOnceWhilePlaying) {
  NetNode::resetStallBook();
  den.setReply("mode=2 ch=2 dup=1 drops=0 underruns=0");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", den.statPort())});
  poll("net:den");
  NetNode::setStallClockForTesting(1000);
  play();
  engine->jitterPolicyCheckForTesting();
  // Past the stream's first seconds, whose holes are its start's.
  NetNode::setStallClockForTesting(1000 + NetNode::kNewRunGraceSeconds + 1);
  const uint64_t generation = denSender()->generation();
  ASSERT_EQ(denSender()->jitterMarginMs(), 0) << "a loopback node's automatic margin";
  den.setReply("mode=2 ch=2 dup=1 drops=9600 underruns=40");
  // Until a poll has taken the new reply (one in flight may carry the one before).
  for (int tries = 0; tries < 100 && NetNodeProbe::forNode("net:den")->telemetry().deliveryHoles == 0; ++tries) {
    poll("net:den");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(NetNodeProbe::forNode("net:den")->telemetry().deliveryHoles, 1);
  engine->jitterPolicyCheckForTesting();
  settle();
  EXPECT_EQ(denSender()->generation(), generation);
  EXPECT_EQ(denSender()->jitterMarginMs(), 200 + NetNode::kStallHeadroomMs);
  const long toldMs = std::lround(engine->alignmentFiguresForTesting().publishedLatencyMs);
  EXPECT_EQ(notices, std::vector<std::string>{"Den's loopback stalls up to 200 ms: the array plays " + std::to_string(toldMs) +
                                              " ms behind the source (jitter margin 0 \u2192 240 ms)."});
  // Nothing new reported: nothing more.
  poll("net:den");
  engine->jitterPolicyCheckForTesting();
  EXPECT_EQ(notices.size(), 1u);
  NetNode::setStallClockForTesting(std::nullopt);
  NetNode::resetStallBook();
}

// Two nodes on the same kind of link (loopback), neither with a margin of its own: den's link
// stalls (a 200 ms hole, held 200 ms) and one check moves both margins to cover it, loft before a
// stall of its own. A hole in the stream's first seconds (its start's), one while the host's own
// graph skipped, and one the node says its link held nothing of (held_ms=0) teach nothing: the
// array keeps its automatic margin.
TEST_F(SeenNodeStreamChecks, AStallOnOneNodeMovesEveryNodeOnItsKindOfLinkAtTheNextCheck) {
  playDenAndLoftSeen(1000);
  auto loftSender = NetNodeSender::existing("net:loft");
  ASSERT_EQ(denSender()->jitterMarginMs(), 0);
  ASSERT_EQ(loftSender->jitterMarginMs(), 0);
  const auto reportHole = [&](const std::string& reply, int64_t holes) {
    SeenNodeStreamChecks::reportHole(den, "net:den", reply, holes);
  };
  // The start's hole, as long as the wait before it.
  reportHole("mode=2 ch=2 dup=1 drops=7200 underruns=10 held_ms=150", 1);
  NetNode::setStallClockForTesting(1002);
  engine->jitterPolicyCheckForTesting();
  EXPECT_EQ(denSender()->jitterMarginMs(), 0);
  EXPECT_EQ(loftSender->jitterMarginMs(), 0);
  NetNode::setStallClockForTesting(1000 + NetNode::kNewRunGraceSeconds + 1);
  // A hiccup the link held nothing of.
  reportHole("mode=2 ch=2 dup=1 drops=12000 underruns=20 held_ms=0", 2);
  engine->jitterPolicyCheckForTesting();
  engine->jitterPolicyCheckForTesting();
  EXPECT_EQ(denSender()->jitterMarginMs(), 0);
  // A hole while the host's graph skipped: the host's.
  engine->core().countFramesSkippedByGraph(480, 1);
  reportHole("mode=2 ch=2 dup=1 drops=21600 underruns=40 held_ms=200", 3);
  engine->jitterPolicyCheckForTesting();
  engine->jitterPolicyCheckForTesting();
  EXPECT_EQ(denSender()->jitterMarginMs(), 0);
  EXPECT_EQ(loftSender->jitterMarginMs(), 0);
  // The link's own stall: loft shows no hole of its own within the shared-hold window, so once
  // the window has passed it is den's link's.
  reportHole("mode=2 ch=2 dup=1 drops=31200 underruns=60 held_ms=200", 4);
  engine->jitterPolicyCheckForTesting();
  NetNode::setStallClockForTesting(1000 + NetNode::kNewRunGraceSeconds + 1 + NetNode::kSharedHoldSeconds);
  engine->jitterPolicyCheckForTesting();
  settle();
  EXPECT_EQ(denSender()->jitterMarginMs(), 200 + NetNode::kStallHeadroomMs);
  EXPECT_EQ(loftSender->jitterMarginMs(), 200 + NetNode::kStallHeadroomMs);
  NetNode::setStallClockForTesting(std::nullopt);
  NetNode::resetStallBook();
}

// This computer held every node at once (a 360 ms hole on both, as long as the wait each saw,
// reaching the host a check apart; then a slam on both in one check): each time one notice that
// names this computer, not each node's link, and no margin learned.
TEST_F(SeenNodeStreamChecks, AHoldOnEveryNodeAtOnceIsTheHostsAndRaisesNoMargin) {
  const double after = 1000 + NetNode::kNewRunGraceSeconds + 1;
  playDenAndLoftSeen(1000);
  NetNode::setStallClockForTesting(after);
  auto loftSender = NetNodeSender::existing("net:loft");
  reportHole(den, "net:den", "mode=2 ch=2 dup=1 drops=17280 underruns=81 held_ms=360", 1);
  engine->jitterPolicyCheckForTesting();
  NetNode::setStallClockForTesting(after + 1);
  reportHole(loft, "net:loft", "mode=2 ch=2 dup=1 drops=17280 underruns=81 held_ms=360", 1);
  engine->jitterPolicyCheckForTesting();
  // A slam on both (a skip with no wait) in one check.
  reportHole(den, "net:den", "mode=2 ch=2 dup=1 drops=20160 underruns=81 held_ms=360", 2);
  reportHole(loft, "net:loft", "mode=2 ch=2 dup=1 drops=20160 underruns=81 held_ms=360", 2);
  NetNode::setStallClockForTesting(after + 2);
  engine->jitterPolicyCheckForTesting();
  for (int check = 1; check <= 3; ++check) {
    NetNode::setStallClockForTesting(after + 2 + check * NetNode::kSharedHoldSeconds);
    engine->jitterPolicyCheckForTesting();
  }
  settle();
  EXPECT_EQ(NetNode::stallMemory("net:den", after + 10).worstMs, 0);
  EXPECT_EQ(NetNode::stallMemory("net:loft", after + 10).worstMs, 0);
  EXPECT_EQ(denSender()->jitterMarginMs(), 0);
  EXPECT_EQ(loftSender->jitterMarginMs(), 0);
  const std::string told = "This computer held the audio of all 2 nodes at once (up to ";
  const std::string why = " ms): its audio graph, scheduler or clock, not the nodes' links \u2014 no margin raised.";
  EXPECT_EQ(notices, (std::vector<std::string>{told + "360" + why, told + "60" + why}));
  NetNode::setStallClockForTesting(std::nullopt);
  NetNode::resetStallBook();
}

TEST_F(SeenNodeStreamChecks, ADuplicateOnlyChangeIsRecordedWithoutARestartOrRebuild) {
  listAnswering("mode=2 ch=2 dup=1");
  play();
  ASSERT_EQ(NetNode::sentTier("net:den"), (NetNode::Tier{2, false, true}));
  const uint64_t generation = denSender()->generation();
  const auto plan = engine->core().currentPlan();
  den.setReply("mode=2 ch=2 dup=0");
  poll("net:den");
  engine->netTierCheckForTesting();
  settle();
  EXPECT_EQ(NetNode::sentTier("net:den"), (NetNode::Tier{2, false, false}));
  EXPECT_EQ(denSender()->generation(), generation);
  EXPECT_EQ(engine->core().currentPlan(), plan);
  EXPECT_EQ(notices, std::vector<std::string>{"Den" + link(NetNode::Tier{2, false, false}.label().c_str())});
  engine->netTierCheckForTesting();
  settle();
  EXPECT_EQ(notices.size(), 1u) << "the same tier again";
}

TEST_F(SeenNodeStreamChecks, ALaneCeilingOfTwoHoldsWhateverTheNodeOffersLater) {
  listAnswering("mode=2 ch=2 dup=1");
  play();
  den.setReply("mode=2 ch=6 wide=1 dup=1");
  poll("net:den");
  engine->netTierCheckForTesting();
  settle();
  EXPECT_EQ(NetNode::sentTier("net:den"), (NetNode::Tier{2, true, true}));
  EXPECT_EQ(engine->netLaneMap().at("net:den"), 2);
  EXPECT_EQ(denSender()->lanes(), 2);
  EXPECT_EQ(denBlockLanes(), 2);
}

TEST_F(SeenNodeStreamChecks, AReTierToFewerLanesRestartsTheSenderWithItsPlanBlock) {
  listAnswering("mode=2 ch=6 dup=1");
  play();
  ASSERT_EQ(denSender()->lanes(), 6);
  ASSERT_EQ(denBlockLanes(), 6);
  const uint64_t generation = denSender()->generation();
  den.setReply("mode=2 ch=2 dup=1");
  poll("net:den");
  engine->netTierCheckForTesting();
  settle();
  EXPECT_EQ(NetNode::sentTier("net:den"), (NetNode::Tier{2, false, true}));
  EXPECT_EQ(engine->netLaneMap().at("net:den"), 2);
  EXPECT_EQ(denSender()->lanes(), 2);
  EXPECT_EQ(denBlockLanes(), 2);
  EXPECT_GT(denSender()->generation(), generation);
  EXPECT_TRUE(denSender()->streaming());
  EXPECT_EQ(notices, std::vector<std::string>{"Den" + link(NetNode::Tier{2, false, true}.label().c_str())});
}

TEST_F(SeenNodeStreamChecks, ThePrimaryNodeKeepsItsTier) {
  listAnswering("mode=2 ch=2 dup=1", true, "mode=2 ch=2 dup=1");
  play(true);
  const auto tier = NetNode::sentTier(NetNode::kPiUID);
  ASSERT_TRUE(tier);
  primary.setReply("mode=2 ch=1 dup=0");
  poll(NetNode::kPiUID);
  engine->netTierCheckForTesting();
  settle();
  EXPECT_EQ(NetNode::sentTier(NetNode::kPiUID), tier);
  EXPECT_TRUE(notices.empty());
}

}  // namespace
