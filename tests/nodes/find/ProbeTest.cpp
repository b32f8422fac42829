// The status poller against a loopback stand-in node: replies become the status line, the
// telemetry and presence; misses, hostile replies and kicks during a poll.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "nodes/NodeProbeFixture.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Sign.hpp"

using Presence = Lifecycle::Presence;

class node_probe_poll : public NodeProbeFixture {
 protected:
  std::shared_ptr<NetNodeProbe> probeFor(const NodeStatusResponder& node, const std::string& uid = "net:n1") {
    listNode(uid, "127.0.0.1", node.statPort());
    return NetNodeProbe::forNode(uid);
  }
};

TEST_F(node_probe_poll, RegistryMakesOneProbePerUidWithItsAddressing) {
  listNode("net:Kitchen", "kitchen-pi", 41200);
  auto p = NetNodeProbe::forNode("net:Kitchen");
  EXPECT_EQ(p, NetNodeProbe::forNode("net:Kitchen"));
  EXPECT_EQ(p->host(), "kitchen-pi.local");
  EXPECT_EQ(p->port(), 41200);
  EXPECT_EQ(p->queueLabel(), "twk.netnode.probe.net:Kitchen");
  // An unlisted uid: the uid without its prefix, the default port.
  auto q = NetNodeProbe::forNode("net:10.0.0.9");
  EXPECT_EQ(q->host(), "10.0.0.9");
  EXPECT_EQ(q->port(), 41100);
  // A new probe's state.
  EXPECT_FALSE(q->seen());
  EXPECT_EQ(q->presence(), Presence::never());
  EXPECT_EQ(q->telemetry(), NetNodeTelemetry{});
  EXPECT_EQ(q->rttFloorMs(), 50.0);
  EXPECT_EQ(q->mode(), 1);
  EXPECT_EQ(q->selfTimedLatencyMs(), std::nullopt);

  auto all = NetNodeProbe::configured();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], p);
}

TEST_F(node_probe_poll, RebindDropsAProbeOnlyWhenHostOrPortChanged) {
  listNode("net:a", "10.0.0.1", 41100);
  auto first = NetNodeProbe::forNode("net:a");
  NetNodeProbe::rebind("net:a");
  EXPECT_EQ(NetNodeProbe::forNode("net:a"), first);
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:a", "10.0.0.2", "a")});
  NetNodeProbe::rebind("net:a");
  auto second = NetNodeProbe::forNode("net:a");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->host(), "10.0.0.2");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:a", "10.0.0.2", "a", 41101)});
  NetNodeProbe::rebind("net:a");
  EXPECT_EQ(NetNodeProbe::forNode("net:a")->port(), 41101);
}

TEST_F(node_probe_poll, ReplyBecomesStatusLineTelemetryAndPresence) {
  NodeStatusResponder node;
  node.setReply("mode=2 derr_us=-40 fill_ms=25 ch=4 fmt=s32 wide=1 dup=0 auth=1 rej_auth=3 rej_stale=1 "
                "drops=7 underruns=2 healed=10 concealed=30 slams=1 pipe_ms=80");
  auto p = probeFor(node);
  poll(*p);
  EXPECT_TRUE(p->seen());
  EXPECT_EQ(changes, 1);  // never → seen
  EXPECT_EQ(p->replySeq(), 1);
  EXPECT_EQ(p->statusLine().substr(0, 6), "mode=2");
  EXPECT_EQ(p->presence(), Presence::answering());
  EXPECT_EQ(p->negotiated(), (NetNodeNegotiated{4, true, false}));
  auto t = p->telemetry();
  EXPECT_EQ(t.mode, 2);
  EXPECT_EQ(t.derrUs, -40);
  EXPECT_EQ(t.auth, true);
  EXPECT_EQ(t.rejAuth, 3);
  EXPECT_EQ(t.servoSkips, 7);
  EXPECT_EQ(t.recentServoSkips, 0);
  EXPECT_EQ(p->silentFor(), 0.0);
  EXPECT_LE(p->rttFloorMs(), 50.0);
  EXPECT_GE(p->rttFloorMs(), 0.5);
  // Mode 2 counts no round trip: pipe + tail.
  EXPECT_EQ(p->selfTimedLatencyMs(), 80.0 + 40.0);
  EXPECT_EQ(p->facts(), (NetNode::ProbeFacts{std::nullopt, 80.0}));

  // A second reply: the hole rule runs on the rise, dated by the poller's clock.
  advance(8);
  node.setReply("mode=1 drops=4831 underruns=5 pipe_ms=85");
  poll(*p);
  EXPECT_EQ(changes, 1);  // still seen: no call
  t = p->telemetry();
  EXPECT_EQ(t.recentServoSkips, 4824);
  EXPECT_EQ(t.deliveryHoles, 1);
  EXPECT_EQ(t.lastHoleMs, 101);
  EXPECT_EQ(t.lastHoleUnderruns, 3);
  EXPECT_EQ(t.lastHoleAt, clockNow());
  // Mode 1 adds half the round-trip floor; the tail comes from the settings, the node's first.
  settings->setDouble("netnode.tail.ms", 10);
  EXPECT_DOUBLE_EQ(*p->selfTimedLatencyMs(), 80.0 + p->rttFloorMs() / 2 + 10);
  settings->setInteger("netnode.tail.ms.net:n1", 0);
  EXPECT_DOUBLE_EQ(*p->selfTimedLatencyMs(), 80.0 + p->rttFloorMs() / 2);
  settings->setString("netnode.tail.ms.net:n1", "5");  // a text is not a number
  settings->setDouble("netnode.tail.ms", -1);          // below 0 is not taken
  EXPECT_DOUBLE_EQ(*p->selfTimedLatencyMs(), 80.0 + p->rttFloorMs() / 2 + 40);
}

TEST_F(node_probe_poll, PresenceFollowsMissesAndSilenceOnTheManualClock) {
  NodeStatusResponder node;
  auto p = probeFor(node);
  poll(*p);
  ASSERT_TRUE(p->seen());
  node.setAnswering("127.0.0.1", false);

  advance(8);
  poll(*p);
  advance(8);
  poll(*p);
  EXPECT_TRUE(p->seen());
  EXPECT_EQ(p->missStreak(), 2);
  EXPECT_EQ(p->presence(), Presence::answering());
  EXPECT_FALSE(p->statusLine().empty());
  EXPECT_EQ(changes, 1);

  auto lastReply = clockNow() - std::chrono::seconds(16);
  advance(8);
  poll(*p);
  EXPECT_FALSE(p->seen());
  EXPECT_EQ(changes, 2);
  auto facts = p->silenceFacts();  // the three together, as the store's silence check reads them
  EXPECT_FALSE(facts.seen);
  EXPECT_EQ(facts.missStreak, 3);
  EXPECT_EQ(facts.lastReplyAt, lastReply);
  EXPECT_TRUE(p->statusLine().empty());
  EXPECT_EQ(p->presence(), Presence::asleep(24));
  EXPECT_EQ(p->telemetry().mode, 1);  // the telemetry stays as it was
  advance(35.5);
  EXPECT_EQ(p->presence(), Presence::asleep(59));
  advance(0.5);
  EXPECT_EQ(p->presence(), Presence::gone(60));

  node.setAnswering("127.0.0.1", true);
  poll(*p);
  EXPECT_EQ(p->presence(), Presence::answering());
  EXPECT_EQ(changes, 3);
}

TEST_F(node_probe_poll, KickDuringAPollDoesNothing) {
  NodeStatusResponder node;
  node.setDelayMs(300);
  auto p = probeFor(node);
  p->kick([this] { ++changes; });
  p->kick([this] { ++changes; });
  p->kick([this] { ++changes; });
  p->waitForPolls();
  loop.drain();
  EXPECT_EQ(node.statRequests(), 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(p->replySeq(), 1);
}

// Many listed nodes poll on a few shared threads: the process's thread count does not grow with
// the node list, and every probe still gets its poll.
TEST_F(node_probe_poll, SixtyFourProbesShareAFewPollThreads) {
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  NodeStatusResponder node;
  for (int i = 0; i < 64; ++i) listNode("net:n" + std::to_string(i), "127.0.0.1", node.statPort());
  const std::size_t before = threads();
  std::vector<std::shared_ptr<NetNodeProbe>> probes;
  for (int i = 0; i < 64; ++i) {
    probes.push_back(NetNodeProbe::forNode("net:n" + std::to_string(i)));
    probes.back()->kick();
  }
  // The pool's workers and its timer thread, at most.
  EXPECT_LE(threads(), before + NetNodeProbe::kPollThreads + 1);
  for (const auto& p : probes) p->waitForPolls();
  EXPECT_EQ(node.statRequests(), 64);
  for (const auto& p : probes) EXPECT_TRUE(p->seen()) << p->uid();
}

TEST_F(node_probe_poll, HostileRepliesCountAsMissesOrAreCut) {
  NodeStatusResponder node;
  auto p = probeFor(node);

  // Longer than 512 bytes: cut at 512, the tokens inside still read.
  node.setReply("mode=2 drops=9 " + std::string(600, 'x') + " ch=3");
  poll(*p);
  ASSERT_TRUE(p->seen());
  EXPECT_EQ(p->statusLine().size(), 512u);
  EXPECT_EQ(p->telemetry().servoSkips, 9);
  EXPECT_EQ(p->telemetry().advertisedChannels, std::nullopt);

  // Not UTF-8: no reply.
  node.setReply("mode=2 \xFF\xFE drops=1");
  poll(*p);
  EXPECT_EQ(p->missStreak(), 1);
  EXPECT_EQ(p->replySeq(), 1);

  // Garbage tokens: a reply, nothing breaks.
  node.setReply("= == mode= ch=- nonce= sig=2 auth= drops=--");
  poll(*p);
  EXPECT_EQ(p->missStreak(), 0);
  EXPECT_EQ(p->replySeq(), 2);
  EXPECT_EQ(p->telemetry().sig, std::nullopt);

  // An answer from another address (here another port) is not the node's reply.
  node.setReply("mode=2");
  node.setAnswerFromElsewhere(true);
  poll(*p);
  EXPECT_EQ(p->missStreak(), 1);
  EXPECT_EQ(p->replySeq(), 2);
}

TEST_F(node_probe_poll, SigningKeyFollowsTheAdvertisedScheme) {
  NodeStatusResponder node;
  auto p = probeFor(node, "net:signer");
  const std::vector<uint8_t> longTermBytes(32, 0x5a);
  const NetNodeSign::Key longTerm(longTermBytes);
  // Before any reply, and with another scheme: the long-term key.
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, "net:signer"), longTerm);
  node.setReply("mode=2 sig=1 nonce=0011223344556677");
  poll(*p);
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, "net:signer"), longTerm);
  // Scheme 2 with a nonce: the era's session key.
  node.setReply("mode=2 sig=2 nonce=0011223344556677");
  poll(*p);
  const std::vector<uint8_t> nonce{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  auto key = NetNodeSign::signingKey(longTerm, "net:signer");
  EXPECT_EQ(key, NetNodeSign::sessionKey(longTerm, nonce));
  EXPECT_FALSE(key == longTerm);
  // A node never polled gets a probe made on demand and signs with the long-term key.
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, "net:other"), longTerm);
}

// A prompt (a node's hello: anyone on the network can send one) polls at once; a flood of them
// costs the node one poll per kPromptEverySeconds, and the one that waits amid the flood (which
// may be the node's own) runs when that time is up.
TEST_F(node_probe_poll, AFloodOfPromptsCostsOnePollPerInterval) {
  NodeStatusResponder node;
  node.setReply("mode=2");
  auto p = probeFor(node);
  auto flood = [&] {
    for (int i = 0; i < 200; ++i) p->prompt();
  };
  flood();
  while (p->replySeq() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  flood();  // one of these waits on the clock
  advance(NetNodeProbe::kPromptEverySeconds);
  p->waitForPolls();
  EXPECT_EQ(p->replySeq(), 2);
  EXPECT_EQ(node.statRequests(), 2);
}

// A node this computer holds a key for is read only under a session agreed with its run: a plain
// status line answered in its place (a forger ahead of it, or anything that is not the node)
// is never taken, however plausible, and the node is not seen; no plain "STAT" goes to it at all.
TEST_F(node_probe_poll, AKeyedNodesPlainStatusLineIsNeverTaken) {
  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:keyed", std::vector<uint8_t>(32, 0x3c)}});
  NodeStatusResponder forger;
  forger.setReply("mode=2 auth=1 sig=3 req=3 rej_auth=0 rx=100");
  auto p = probeFor(forger, "net:keyed");
  for (int i = 0; i < 3; ++i) poll(*p);
  EXPECT_EQ(p->statusLine(), "");
  EXPECT_FALSE(p->seen());
  EXPECT_EQ(p->replySeq(), 0);
  EXPECT_FALSE(p->sessionKeys());
  EXPECT_EQ(forger.statRequests(), 0);
  NetNode::setKeyOverride(std::nullopt);
}

// A keyed node is read under a session agreed with it (its status line comes back tagged for the
// poll's own request), and its datagrams move to another address only when the node answers
// there under that session: a forger at the other address that answers "STAT" moves nothing.
TEST_F(node_probe_poll, AKeyedNodeIsReadUnderItsSessionAndMovesOnlyWhereItProvesIt) {
  const std::vector<uint8_t> longTerm(32, 0x6d);
  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:sess", longTerm}});
  LoopbackStreamNode::Config config;
  config.longTermKey = longTerm;
  config.statusLine = "mode=2 auth=1 sig=3 req=3 rx=5";
  LoopbackStreamNode node(config);
  NodeStatusResponder forger({"127.0.0.9"}, node.port());
  forger.setReply("mode=2 auth=1 sig=3 req=3 rx=6");
  listNode("net:sess", "127.0.0.1", node.port());
  auto p = NetNodeProbe::forNode("net:sess");
  poll(*p);
  EXPECT_EQ(p->statusLine(), config.statusLine);
  EXPECT_TRUE(p->seen());
  ASSERT_TRUE(p->sessionKeys());
  EXPECT_EQ(p->sessionsMade(), 1);
  poll(*p);
  EXPECT_EQ(p->sessionsMade(), 1) << "a session that answers is kept";
  EXPECT_TRUE(p->answersAt("127.0.0.1", 500));
  EXPECT_TRUE(NetNodeProbe::statAt("127.0.0.9", node.port(), 500));
  EXPECT_FALSE(p->answersAt("127.0.0.9", 500));
  NetNode::setKeyOverride(std::nullopt);
}
