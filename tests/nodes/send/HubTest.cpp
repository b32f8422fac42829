// Sender hub: its planning rules, its summary line, and four node streams served by its one
// thread against stand-in nodes on 127.0.0.1.
#include "nodes/send/Hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/SenderTestSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/HostClock.hpp"
#include "platform/UdpSendRing.hpp"
#include "support/AllocationProbeGuard.hpp"

using namespace std::chrono_literals;
using NetSenderHubSlot::Node;
using NetSenderHubSlot::Share;

TEST(sender_hub_slot, OrderSortsByTextKeepingEqualsInPlace) {
  EXPECT_EQ(NetSenderHubSlot::order({"net:b", "net:a", "net:c"}),
            (std::vector<std::string>{"net:a", "net:b", "net:c"}));
  EXPECT_EQ(NetSenderHubSlot::order({}), std::vector<std::string>{});
}

TEST(sender_hub_slot, InsertIndexKeepsUidThenGenerationOrder) {
  const std::vector<std::pair<std::string, uint64_t>> list{{"net:a", 1}, {"net:b", 2}, {"net:b", 5}, {"net:c", 1}};
  EXPECT_EQ(NetSenderHub::insertIndex("net:b", 3, list), 2u);
  EXPECT_EQ(NetSenderHub::insertIndex("net:b", 5, list), 3u);  // after an equal pair
  EXPECT_EQ(NetSenderHub::insertIndex("net:0", 9, list), 0u);
  EXPECT_EQ(NetSenderHub::insertIndex("net:d", 1, list), 4u);
  EXPECT_EQ(NetSenderHub::insertIndex("net:a", 1, {}), 0u);
}

TEST(sender_hub_slot, ShareFollowsThePassBudget) {
  struct Case {
    int64_t due;
    double elapsedUs;
    std::vector<int64_t> budgets;
    bool capped;
  };
  for (const Case& c : {Case{240, 3000, {48}, false}, {9, 1000, {9}, false}, {0, 1000, {}, false},
                        {546, 4'000'000, {64}, false}, {10, 50, {10}, false}}) {
    const Share s = NetSenderHubSlot::share(Node{"net:x", c.due, c.elapsedUs, 512, 32768}, 60);
    EXPECT_EQ(s.budgets, c.budgets) << c.due << " " << c.elapsedUs;
    EXPECT_EQ(s.capped, c.capped);
    EXPECT_EQ(s.uid, "net:x");
  }
  const auto plan = NetSenderHubSlot::plan({Node{"net:b", 9, 1000}, Node{"net:a", 240, 3000}}, 60);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0], (Share{"net:a", {48}, false}));
  EXPECT_EQ(plan[1], (Share{"net:b", {9}, false}));
}

TEST(sender_hub_slot, SummaryLine) {
  NetSenderHub::Stats s;
  EXPECT_EQ(s.line(), "sender: idle (0 threads)");
  s.threads = 1;
  s.streams = 3;
  s.wakeP99Ms = 0.05;
  s.wakeMaxMs = 0.31;
  s.busyMaxUs = 118;
  s.rt = NetSenderHub::Stats{}.rt;
  s.rt = NetNodeSenderFigures::RTState::granted();
  EXPECT_EQ(s.line(), "sender: 1 thread · 3 streams · wake p99 0.05 ms · max 0.31 ms · busy max 118 µs · real-time");
  s.streams = 1;
  s.rt = NetNodeSenderFigures::RTState::refused(1);
  EXPECT_EQ(s.line(), "sender: 1 thread · 1 stream · wake p99 0.05 ms · max 0.31 ms · busy max 118 µs · refused (kern 1)");
}

// Four nodes on the hub thread: two paired (session keys) and wide with healing, one 16-bit,
// one wide without healing; each node answers its status poller's "STAT" and the senders read
// the status from the pollers. Every stream's sequence is whole, keyed tags verify, duplicates
// come 24 packets later, nothing allocates on the hub thread, and the hub ends with the last
// stream.
// The hub's sleep ends at its deadline, or once a block was staged for every awake stream: not
// at the first stage of a render cycle (the others are not staged yet) and not at all when
// waking on staging is off.
TEST(sender_hub_wake, TheStageThatCompletesACycleEndsTheSleep) {
  std::atomic<int> woke{-1};  // -1 asleep, 0 by staging, 1 by the deadline
  std::thread sleeper([&] {
    woke = NetSenderHub::sleepUntilDeadlineOrStaged(HostClock::now() + 30'000'000'000ull, 2) ? 1 : 0;
  });
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::sleepingOnStages(); }, 5s));
  NetSenderHub::staged();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), -1) << "the first of two stages ended the sleep";
  NetSenderHub::staged();
  EXPECT_TRUE(SenderTest::waitFor([&] { return woke.load() == 0; }, 5s)) << "the second stage did not wake it";
  sleeper.join();

  NetSenderHub::setWakeOnStage(false);
  woke = -1;
  std::thread deadlineOnly([&] {
    woke = NetSenderHub::sleepUntilDeadlineOrStaged(HostClock::now() + 50'000'000ull, 1) ? 1 : 0;
  });
  for (int i = 0; i < 3; ++i) NetSenderHub::staged();
  deadlineOnly.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_FALSE(NetSenderHub::sleepingOnStages());
  NetSenderHub::setWakeOnStage(true);
}

TEST(sender_hub_stream, FourNodesOnOneThread) {
  NetNodeSender::setMultiplexOverride(true);
  NetNodeSender::latchMultiplex();
  SenderTest::Environment env(SenderTest::Environment::Status::fromPoller);

  struct NodeCase {
    std::string uid;
    bool keyed;
    std::string status;
    NodeWire::PacketKind kind;
    bool dups;
  };
  const std::vector<NodeCase> cases{
      {"net:hub-a", true, "mode=2 wide=1 fmt=s32 dup=1 auth=1 sig=3 req=3",
       NodeWire::PacketKind::twk3, true},
      {"net:hub-b", true, "mode=2 wide=1 fmt=s32 dup=1 auth=1 sig=3 req=3",
       NodeWire::PacketKind::twk3, true},
      {"net:hub-c", false, "mode=2 fmt=s16 dup=1", NodeWire::PacketKind::twk2, false},
      {"net:hub-d", false, "mode=2 wide=1 fmt=s32 dup=0", NodeWire::PacketKind::twk3, false},
  };
  std::vector<std::unique_ptr<LoopbackStreamNode>> nodes;
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  for (const auto& c : cases) {
    LoopbackStreamNode::Config config;
    config.statusLine = c.status;
    if (c.keyed) {
      const auto issue = NetNode::mintKey(c.uid);
      ASSERT_EQ(issue.kind, NetNode::KeyIssue::Kind::minted);
      config.longTermKey = issue.key;
    }
    nodes.push_back(std::make_unique<LoopbackStreamNode>(config));
    env.addNode(c.uid, c.uid, nodes.back()->port());
    // One poll waits 800 ms for the answer; on a loaded core the stand-in node's thread may not
    // run within that, and the poll ends unanswered with no status line. The engine's poller asks
    // again on its next round: so does the test, until the node has answered once.
    auto probe = NetNodeProbe::forNode(c.uid);
    ASSERT_TRUE(SenderTest::waitFor([&] {
      probe->kick();
      probe->waitForPolls();
      return probe->seen();
    }, 30s)) << "the node never answered STAT";
    ASSERT_EQ(probe->statusLine(), c.status);
    senders.push_back(NetNodeSender::forNode(c.uid));
  }
  const int livesBefore = NetSenderHub::shared().stats().lives;
  const int threadsBefore = NetNodeSender::liveThreads();
  for (std::size_t i = 0; i < cases.size(); ++i) senders[i]->start(cases[i].uid, 2);
  SenderTest::StageFeeder feeder(senders, 2);

  // Until every node has 1,300 packets and more (some 1.6 s of audio; twice that where each
  // comes again as a duplicate): a count the streams reach, not a fixed time, so that a loaded
  // core that starts them late still sees them whole.
  ASSERT_TRUE(SenderTest::waitFor([&] {
    if (NetSenderHub::shared().stats().streaming != 4) return false;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i]->packetCount() <= (cases[i].dups ? 2 * 1300u : 1300u)) return false;
    return true;
  }, 30s)) << NetSenderHub::shared().stats().line();
  const NetSenderHub::Stats running = NetSenderHub::shared().stats();
  EXPECT_EQ(running.threads, 1);
  EXPECT_EQ(running.streams, 4);
  EXPECT_EQ(running.lives, livesBefore + 1);
  EXPECT_GT(running.slots, 100);
  std::printf("%s (slots %lld, busy max ever %.0f µs)\n", running.line().c_str(), (long long)running.slots, running.busyMaxEverUs);
  EXPECT_NE(running.line().find("· 4 streams ·"), std::string::npos) << running.line();
  EXPECT_EQ(NetNodeSender::liveThreads(), threadsBefore) << "no per-node threads on the hub";
  if (UdpSendRing::open()) {
    // The streams' datagrams of a slot leave together: fewer calls than one per stream for each
    // slot that sent (a stream's own batch would take at least one each), none of a stream's own.
    std::printf("%lld send calls in %lld sending slots\n", (long long)running.sendCalls, (long long)running.sendSlots);
    EXPECT_GT(running.sendSlots, 50);
    EXPECT_LT(running.sendCalls, 2 * running.sendSlots);
    for (const auto& s : senders) EXPECT_EQ(s->stats().sendCalls, 0);
  }

  for (auto& s : senders) s->stop();
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 3s));
  EXPECT_EQ(NetSenderHub::shared().stats().line(), "sender: idle (0 threads)");
  std::vector<std::size_t> atStop;
  for (auto& n : nodes) atStop.push_back(SenderTest::settledCount(*n));
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]->packetCount(), atStop[i]) << "after stop";
  feeder.stop();

  REQUIRE_ALLOCATION_PROBE();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].uid);
    const auto r = SenderTest::split(*nodes[i]);
    ASSERT_GT(r.firsts.size(), 1200u);
    std::set<uint32_t> seqs;
    int restarts = 0;
    for (auto k : r.firsts) {
      seqs.insert(r.all[k].view.sequence);
      restarts += r.all[k].view.restart();
    }
    EXPECT_EQ(*seqs.begin(), 0u);
    EXPECT_EQ(*seqs.rbegin(), uint32_t(seqs.size() - 1)) << "a gap in the sequence";
    EXPECT_EQ(restarts, 1);
    for (const auto& p : r.all) {
      EXPECT_EQ(p.view.kind, cases[i].kind);
      EXPECT_EQ(p.tagValid, cases[i].keyed);  // a keyed stream's every packet came sealed
    }
    if (cases[i].dups) {
      // Every packet but the last 24 comes again; on a sealed stream but the restart packet too
      // (its copy could not lose the restart bit without a new seal).
      EXPECT_EQ(r.duplicates.size(), r.firsts.size() - 24 - (cases[i].keyed ? 1 : 0));
      for (auto d : r.duplicates) EXPECT_EQ(r.all[d - 1].view.sequence, r.all[d].view.sequence + 24);
    } else {
      EXPECT_TRUE(r.duplicates.empty());
    }
    EXPECT_EQ(senders[i]->realTimeAllocations(), 0u);
    EXPECT_GE(senders[i]->stats().windows, 2);
  }
  EXPECT_EQ(feeder.stageAllocations(), 0u);

  // A new start brings a new hub thread.
  senders[2]->start(cases[2].uid, 2);
  EXPECT_EQ(NetSenderHub::shared().stats().lives, livesBefore + 2);
  senders[2]->stop();
  EXPECT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 3s));
  NetNodeSender::setMultiplexOverride(std::nullopt);
}

// A stalled render and its catch-up, three times: the blocks that piled up leave at the burst
// cap slot after slot, a pass's packets and their healing copies filling several batches. They
// leave with the slot's one send, not with a send for every batch that fills: a catch-up costs
// no more system calls per datagram than the steady slots before it, and nothing allocates on
// the hub thread.
TEST(sender_hub_stream, ACatchUpCostsNoMoreCallsPerDatagramThanSteadySlots) {
  if (!UdpSendRing::open()) GTEST_SKIP() << "the system offers no send ring: each stream sends its own";
  NetNodeSender::setMultiplexOverride(true);
  NetNodeSender::latchMultiplex();
  // Woken by its deadline alone, the hub finds the whole pile due at once after a stall (woken by
  // each stage, it would take the pile block by block as the render staged it).
  NetSenderHub::setWakeOnStage(false);
  SenderTest::Environment env;
  std::vector<std::unique_ptr<LoopbackStreamNode>> nodes;
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  for (int i = 0; i < 4; ++i) {
    const std::string uid = "net:hub-catchup-" + std::to_string(i);
    nodes.push_back(std::make_unique<LoopbackStreamNode>(LoopbackStreamNode::Config{}));
    env.addNode(uid, uid, nodes.back()->port());
    env.setStatus(uid, "mode=2 wide=1 fmt=s32 dup=1", {});
    senders.push_back(NetNodeSender::forNode(uid));
    senders.back()->start(uid, 2);
  }
  SenderTest::StageFeeder feeder(senders, 2);

  // The hub publishes its send calls once a second: each figure is taken as a window closes.
  struct Mark {
    double calls = 0;
    double datagrams = 0;
  };
  auto nextWindow = [&] {
    const int windows = NetSenderHub::shared().stats().windows;
    EXPECT_TRUE(SenderTest::waitFor([&] { return NetSenderHub::shared().stats().windows > windows; }, 10s));
    Mark m{double(NetSenderHub::shared().stats().sendCalls), 0};
    for (const auto& n : nodes) m.datagrams += double(n->packetCount());
    return m;
  };
  auto callsPerDatagram = [](const Mark& from, const Mark& to) {
    return (to.calls - from.calls) / std::max(1.0, to.datagrams - from.datagrams);
  };
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().streaming == 4; }, 30s));
  const Mark steadyFrom = nextWindow();
  nextWindow();
  const Mark steadyTo = nextWindow();
  for (int stall = 0; stall < 3; ++stall) {
    feeder.hold(true);
    std::this_thread::sleep_for(300ms);  // the stall itself, not a wait for a state
    feeder.hold(false);
    ASSERT_TRUE(SenderTest::waitFor([&] {
      for (const auto& s : senders)
        if (s->queuedFrames() > 2048) return false;
      return true;
    }, 10s)) << "the catch-up never drained";
  }
  const Mark caughtUp = nextWindow();
  // A pass sent more than one batch of a packet and its copy (16 packets) at least once: the
  // senders publish their figures once a second.
  EXPECT_TRUE(SenderTest::waitFor([&] {
    for (const auto& s : senders)
      if (s->stats().maxBurst < 32) return false;
    return true;
  }, 5s)) << "no catch-up pass at the burst cap";
  const double steady = callsPerDatagram(steadyFrom, steadyTo);
  const double catchUp = callsPerDatagram(steadyTo, caughtUp);
  std::printf("send calls per datagram: steady %.4f, with catch-ups %.4f\n", steady, catchUp);
  for (auto& s : senders) s->stop();
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 3s));
  feeder.stop();

  EXPECT_GT(steady, 0);
  EXPECT_LE(catchUp, steady);
  REQUIRE_ALLOCATION_PROBE();
  for (const auto& s : senders) {
    EXPECT_EQ(s->realTimeAllocations(), 0u);
  }
  NetSenderHub::setWakeOnStage(true);
  NetNodeSender::setMultiplexOverride(std::nullopt);
}
