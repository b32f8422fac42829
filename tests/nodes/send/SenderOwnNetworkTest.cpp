// The sending path on links the test shapes itself, in a network namespace of its own (the
// ctest entry runs the program under unshare; tests/CMakeLists.txt):
//  - a token-bucket queue (tc) throttles one of four node streams on loopback: the hub's thread
//    is never held by that node's full send buffer, the other three get every packet, and the
//    throttled node's refusals are counted and told as a congested link, in a notice and in
//    the room-health record;
//  - a veth pair whose MTU drops and comes back: a batch that could not segment sends one by
//    one, retries segmenting after its retry time (on an injected clock) at the cost of one
//    send, and segments again once the MTU is back;
//  - a veth pair whose near end goes down for 4 s under one of four streams: the link is told as
//    down while it is, costs no more than a probe now and then (its time requests pause too),
//    and plays again within a second of its return;
//  - a token bucket with a short queue, or 20 % loss, on one node's path: its losses are told as
//    a path that loses packets (with the figure), not as congestion, within 2 s.
// Outside a namespace of its own the test refuses to touch the host's interfaces.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "nodes/SenderTestSupport.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "platform/UdpSendBatch.hpp"
#include "platform/UdpSendRing.hpp"
#include "platform/UdpSocket.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "support/LinkRelay.hpp"
#include "support/RunCommand.hpp"

using namespace std::chrono_literals;

namespace {

// Why this process may not reshape its network; empty when it may: it must be in a network
// namespace of its own (never the host's) and have ip and tc.
std::string ownNetworkRefusal() {
  struct stat mine {}, init {};
  if (::stat("/proc/self/ns/net", &mine) != 0) return "no /proc/self/ns/net";
  if (::stat("/proc/1/ns/net", &init) == 0 && mine.st_ino == init.st_ino)
    return "not in a network namespace of its own (run it through its ctest entry, under unshare -n)";
  for (const char* tool : {"ip", "tc"}) {
    if (!runCommand(std::string("command -v ") + tool)) return std::string(tool) + " is missing (iproute2)";
  }
  std::string out;
  if (!runCommand("ip link set lo up", &out)) return "'ip link set lo up' failed: " + out;
  return {};
}

#define REQUIRE_OWN_NETWORK()                                 \
  do {                                                        \
    const std::string why = ownNetworkRefusal();              \
    if (!why.empty()) GTEST_SKIP() << why;                    \
  } while (0)

bool step(const std::string& command) {
  std::string out;
  const bool ok = runCommand(command, &out);
  EXPECT_TRUE(ok) << "'" << command << "' failed: " << out;
  return ok;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Four wide streams with healing on the hub; for 3 s the first in slot order goes through a
// 2 Mbit/s token bucket (a third of what it sends), with a queue deep enough to fill its
// socket's send buffer. Every slot of the hub stays under 2 ms from its wake (a send that waited
// for the bucket took hundreds of ms), the other three nodes receive every packet, and the
// throttled node's refusals and drops are counted and told as its link being congested, to it
// alone.
TEST(DISABLED_SenderOwnNetwork, OneCongestedLinkCostsOnlyItsOwnNode) {
  REQUIRE_OWN_NETWORK();
  NetNodeSender::setMultiplexOverride(true);
  NetNodeSender::latchMultiplex();
  SenderTest::Environment env;
  const std::string status = "mode=2 wide=1 fmt=s32 dup=1";
  const std::vector<std::string> uids{"net:cong-a", "net:cong-b", "net:cong-c", "net:cong-d"};
  std::vector<std::unique_ptr<LoopbackStreamNode>> nodes;
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  for (const auto& uid : uids) {
    LoopbackStreamNode::Config config;
    config.statusLine = status;
    nodes.push_back(std::make_unique<LoopbackStreamNode>(config));
    env.addNode(uid, uid, nodes.back()->port());
    env.setStatus(uid, status, {});
    senders.push_back(NetNodeSender::forNode(uid));
    senders.back()->setOnProblem(env.recorder());
  }
  for (std::size_t i = 0; i < uids.size(); ++i) senders[i]->start(uids[i], 2);
  SenderTest::StageFeeder feeder(senders, 2);
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().streaming == 4; }, 5s));
  ASSERT_TRUE(SenderTest::waitFor([&] { return nodes[0]->packetCount() > 800; }, 5s));

  // Everything on loopback goes through an unlimited class; the throttled node's port through a
  // class whose queue is the token bucket.
  const std::string port = std::to_string(nodes[0]->port());
  ASSERT_TRUE(step("tc qdisc add dev lo root handle 1: htb default 20"));
  ASSERT_TRUE(step("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit"));
  ASSERT_TRUE(step("tc class add dev lo parent 1: classid 1:20 htb rate 10gbit"));
  ASSERT_TRUE(step("tc qdisc add dev lo parent 1:10 handle 10: tbf rate 2mbit burst 8kb limit 4mb"));
  ASSERT_TRUE(step("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + port +
                   " 0xffff flowid 1:10"));
  // The throttle lasts 3 s; the hub's busiest slot of every statistics window published in it.
  const auto throttleEnd = std::chrono::steady_clock::now() + 3s;
  int window = NetSenderHub::shared().stats().windows;
  std::vector<double> busyMaxUs, wakeMaxUs;
  NetSenderHub::Stats during;
  // The room-health record, sampled as the store samples it: each node's link is congested while
  // its sender's loop word says so.
  RoomHealth::Recorder health(RoomHealth::kRecorderCapacity);
  const auto healthStart = std::chrono::steady_clock::now();
  auto healthSeconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - healthStart).count(); };
  auto sampleHealth = [&] {
    for (std::size_t i = 0; i < uids.size(); ++i)
      health.recordNode(uids[i], uids[i], healthSeconds(), RoomHealth::Cls::array, 0, 0, 0, true,
                        senders[i]->loopWord() & NetNodeSender::kLoopCongested);
  };
  while (std::chrono::steady_clock::now() < throttleEnd) {
    std::this_thread::sleep_for(50ms);
    during = NetSenderHub::shared().stats();
    if (during.windows != window) {
      busyMaxUs.push_back(during.busyMaxUs);
      wakeMaxUs.push_back(during.wakeMaxMs * 1000.0);
    }
    window = during.windows;
    sampleHealth();
  }
  const NetNodeSender::Stats throttled = senders[0]->stats();  // its last published window
  const bool told = SenderTest::waitFor(
      [&] {
        for (const auto& p : env.problems())
          if (contains(p, "congested")) return true;
        return false;
      },
      5s);
  sampleHealth();
  step("tc qdisc del dev lo root");

  // The stream goes on once its link drains.
  const std::size_t afterThrottle = nodes[0]->packetCount();
  EXPECT_TRUE(SenderTest::waitFor([&] { return nodes[0]->packetCount() > afterThrottle + 400; }, 10s))
      << "the throttled stream did not come back";
  for (auto& s : senders) s->stop();
  feeder.stop();
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 5s));

  std::string busyText;
  for (std::size_t w = 0; w < busyMaxUs.size(); ++w)
    busyText += " " + std::to_string(int(busyMaxUs[w])) + " (latest wake " + std::to_string(int(wakeMaxUs[w])) + ")";
  std::printf("%s; busiest slot of each window under the throttle (µs):%s; throttled node: %lld refused, %lld "
              "dropped\n",
              during.line().c_str(), busyText.c_str(), (long long)throttled.sendsRefused,
              (long long)throttled.sendsDropped);
  // Every slot should take under 2 ms from its wake, and does on a quiet machine; a send that
  // waits for the bucket holds a slot for hundreds of ms. Under a load of 20 on 8 cores this
  // machine alone (preemption, other work in the thread's soft interrupts) put one window's
  // busiest slot at 3-4 ms with nothing held: so one window may pass 2 ms, none 20 ms. Under a
  // load of 45-52 two windows of three passed 2 ms (2.0-3.5 ms) while the same machine woke the
  // thread up to 7 ms late: so a window's busiest slot counts as held only beyond 2 ms plus the
  // lateness of that window's latest wake, which the machine put on the thread, not its sends.
  // Without real-time scheduling (a runner that is not root runs it in a user namespace, where
  // it is refused) the hub is preempted like any thread, 6 ms seen: only the 20 ms bound holds.
  // As root (CI) the entry says real time is due (QUILLARY_REAL_TIME_DUE), and a refusal fails.
  ASSERT_GE(busyMaxUs.size(), 2u) << "fewer than two statistics windows in 3 s";
  const bool realTime = during.rt == NetNodeSender::RTState::granted();
  if (std::getenv("QUILLARY_REAL_TIME_DUE")) {
    EXPECT_TRUE(realTime) << "run as root, the hub's real-time scheduling was " << during.rt.label();
  }
  if (realTime) {
    std::printf("the hub's slots held to 2 ms past each window's latest wake, one window excepted (real-time "
                "scheduling)\n");
    int held = 0;
    for (std::size_t w = 0; w < busyMaxUs.size(); ++w) held += busyMaxUs[w] >= 2000.0 + wakeMaxUs[w] ? 1 : 0;
    EXPECT_LE(held, 1) << "slots of the hub were held";
  } else {
    std::printf("the hub's slots held to 20 ms only: real-time scheduling %s, so the hub is preempted like any "
                "thread\n",
                during.rt.label().c_str());
  }
  EXPECT_LT(*std::max_element(busyMaxUs.begin(), busyMaxUs.end()), 20'000.0) << "a slot of the hub was held";
  EXPECT_GT(throttled.sendsRefused, 0);
  EXPECT_GT(throttled.sendsDropped, 0);
  EXPECT_TRUE(told) << "the congested link was not told";
  for (const auto& p : env.problems()) {
    if (!contains(p, "congested")) continue;
    EXPECT_TRUE(contains(p, "net:cong-a")) << "told of another node: " << p;
  }
  // The room-health record holds the congested link for the throttled node alone.
  const RoomHealth::Summary record = health.summary(healthSeconds());
  ASSERT_EQ(record.nodes.size(), uids.size());
  EXPECT_GT(record.nodes[0].congestedMinutes, 0.0) << "the room-health record missed the congested link";
  for (std::size_t i = 1; i < uids.size(); ++i) EXPECT_EQ(record.nodes[i].congestedMinutes, 0.0) << uids[i];

  // The unthrottled nodes got every packet; then the allocation count, which a sanitizer build
  // cannot take (its skip cuts nothing short).
  for (std::size_t i = 1; i < uids.size(); ++i) {
    SCOPED_TRACE(uids[i]);
    SenderTest::settledCount(*nodes[i]);
    const auto r = SenderTest::split(*nodes[i]);
    ASSERT_GT(r.firsts.size(), 3000u);
    std::set<uint32_t> seqs;
    for (auto k : r.firsts) seqs.insert(r.all[k].view.sequence);
    EXPECT_EQ(*seqs.begin(), 0u);
    EXPECT_EQ(*seqs.rbegin(), uint32_t(seqs.size() - 1)) << "a packet of an unthrottled node is missing";
    EXPECT_EQ(senders[i]->stats().sendsRefused, 0);
  }
  NetNodeSender::setMultiplexOverride(std::nullopt);
  REQUIRE_ALLOCATION_PROBE();
  for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(senders[i]->realTimeAllocations(), 0u) << uids[i];
}

namespace {

std::atomic<uint64_t> injectedNow{1'000'000'000};
uint64_t injectedClock() { return injectedNow.load(); }

}  // namespace

// A batch of equal datagrams out of one end of a veth pair (to a neighbour entry on the other
// end): segmented at MTU 1500; at MTU 1280 the system cannot segment them, the batch sends them
// one by one and keeps doing so; after the retry time one segmented send tries again (one call
// more) and is refused while the MTU is low; once the MTU is back the next retry segments again.
TEST(DISABLED_SenderOwnNetwork, SegmentingComesBackAfterTheMtuDoes) {
  REQUIRE_OWN_NETWORK();
  const std::string a = "q203a", b = "q203b";
  ASSERT_TRUE(step("ip link add " + a + " type veth peer name " + b));
  struct Remove {
    std::string link;
    ~Remove() { runCommand("ip link del " + link); }
  } remove{a};
  ASSERT_TRUE(step("ip addr add 10.203.0.1/24 dev " + a));
  ASSERT_TRUE(step("ip link set " + a + " up"));
  ASSERT_TRUE(step("ip link set " + b + " up"));
  ASSERT_TRUE(step("ip neigh add 10.203.0.2 lladdr 02:00:00:00:02:03 dev " + a + " nud permanent"));

  auto socket = UdpSocket::openNonBlocking();
  ASSERT_TRUE(socket);
  const sockaddr_in to = UdpAddress::parse("10.203.0.2", 41100)->toSockaddr();
  const std::vector<uint8_t> datagram(1400, 0x5a);
  UdpSendBatch batch;
  batch.setClockForTesting(&injectedClock);
  struct Sent {
    int refused, calls;
    bool segments;
  };
  auto send = [&] {
    for (int i = 0; i < 8; ++i) batch.add(to, datagram);
    const int refused = batch.send(socket->fd());
    return Sent{refused, batch.lastCalls(), batch.segments()};
  };
  auto mtu = [&](int bytes) { return step("ip link set " + a + " mtu " + std::to_string(bytes)); };

  struct Row {
    const char* what;
    int mtu;              // 0: unchanged
    uint64_t advanceNs;   // the injected clock moves on this much first
    int calls;
    bool segmentsAfter;
  };
  constexpr uint64_t kRetry = UdpSendBatch::kSegmentRetryNs;
  const Row rows[] = {
      {"MTU 1500: one segmented send", 1500, 0, 1, true},
      {"MTU 1280: refused, then one by one", 1280, 0, 2, false},
      {"before the retry: one by one only", 0, kRetry / 2, 1, false},
      {"the retry while the MTU is low costs one send", 0, kRetry, 2, false},
      {"MTU back, retry not due yet", 1500, kRetry / 2, 1, false},
      {"MTU back, the retry segments again", 0, kRetry, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.mtu) {
      ASSERT_TRUE(mtu(row.mtu));
    }
    injectedNow += row.advanceNs;
    const Sent sent = send();
    EXPECT_EQ(sent.refused, 0);
    EXPECT_EQ(sent.calls, row.calls);
    EXPECT_EQ(sent.segments, row.segmentsAfter);
  }
}

// A socket whose send buffer is full (loopback behind an 8 kbit/s token bucket) refuses a whole
// batch at once: one system call, whether the batch is one segmented run or datagrams of
// different lengths sent one by one, every datagram counted as refused for the full buffer; a
// blocking socket would have waited for the bucket instead.
TEST(DISABLED_SenderOwnNetwork, AFullSendBufferRefusesABatchInOneCall) {
  REQUIRE_OWN_NETWORK();
  auto in = UdpSocket::bound(UdpAddress::loopback(0));
  auto out = UdpSocket::openNonBlocking();
  ASSERT_TRUE(in && out);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(out->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(step("tc qdisc add dev lo root handle 1: tbf rate 8kbit burst 2kb limit 1mb"));
  struct Remove {
    ~Remove() { runCommand("tc qdisc del dev lo root"); }
  } remove;
  const sockaddr_in to = in->localAddress()->toSockaddr();
  const std::vector<uint8_t> equal(1000, 0x11);
  std::vector<std::vector<uint8_t>> mixed;
  for (int i = 0; i < 8; ++i) mixed.emplace_back(std::size_t(900 + 10 * i), 0x22);
  UdpSendBatch batch;
  auto fill = [&](bool runs) {
    for (int i = 0; i < 8; ++i) batch.add(to, runs ? equal : mixed[std::size_t(i)]);
  };
  // Fill the buffer: the bucket passes a few datagrams a second.
  int rounds = 0;
  while (true) {
    fill(true);
    batch.send(out->fd());
    if (batch.lastBlocked() > 0) break;
    ASSERT_LT(++rounds, 100) << "the send buffer never filled";
  }
  for (const bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "one segmented run" : "one by one");
    fill(runs);
    EXPECT_EQ(batch.send(out->fd()), 8);
    EXPECT_EQ(batch.lastBlocked(), 8);
    EXPECT_EQ(batch.lastCalls(), 1);
  }
}

namespace {

// Four streams on the hub, the first to a node on a link the test makes, the others to stand-in
// nodes on loopback; the room-health record sampled as the store samples it.
struct FourStreams {
  SenderTest::Environment env;
  std::vector<std::string> uids;
  std::vector<std::unique_ptr<LoopbackStreamNode>> nodes;  // [0] is null when the first node is not a stand-in
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  std::unique_ptr<SenderTest::StageFeeder> feeder;
  RoomHealth::Recorder health{RoomHealth::kRecorderCapacity};
  std::chrono::steady_clock::time_point healthStart = std::chrono::steady_clock::now();
  std::unique_ptr<LinkRelay> relay;  // the first stand-in's path, when the test gives it one

  // firstHost: the first node's address ("" for a stand-in on loopback like the others);
  // firstPath: a path the first stand-in is reached through (a relay with that profile).
  FourStreams(const std::string& prefix, const std::string& firstHost, const std::string& firstStatus,
              const std::optional<WifiLinkProfile>& firstPath = std::nullopt) {
    NetNodeSender::setMultiplexOverride(true);
    NetNodeSender::latchMultiplex();
    // No jitter margin: a node that never answers time sync (nothing answers beyond the veth)
    // still plays, untimed, rather than waiting for a clock fit.
    NetNodeSenderLinks::links().jitterMarginMs = [](const std::string&) { return 0; };
    const std::string status = "mode=2 wide=1 fmt=s32 dup=1";
    for (const char* tail : {"a", "b", "c", "d"}) uids.push_back("net:" + prefix + "-" + tail);
    for (std::size_t i = 0; i < uids.size(); ++i) {
      const std::string line = i == 0 ? firstStatus : status;
      if (i == 0 && !firstHost.empty()) {
        nodes.push_back(nullptr);
        env.addNodeAt(uids[i], uids[i], firstHost, 41220);
      } else {
        LoopbackStreamNode::Config config;
        config.statusLine = line;
        nodes.push_back(std::make_unique<LoopbackStreamNode>(config));
        if (i == 0 && firstPath) {
          relay = std::make_unique<LinkRelay>(UdpAddress::loopback(nodes.back()->port()), *firstPath, 7, 1e6);
          std::string error;
          EXPECT_TRUE(relay->start(&error)) << error;
          env.addNode(uids[i], uids[i], relay->address().port);
        } else {
          env.addNode(uids[i], uids[i], nodes.back()->port());
        }
      }
      env.setStatus(uids[i], line, {});
      senders.push_back(NetNodeSender::forNode(uids[i]));
      senders.back()->setOnProblem(env.recorder());
    }
    for (std::size_t i = 0; i < uids.size(); ++i) senders[i]->start(uids[i], 2);
    feeder = std::make_unique<SenderTest::StageFeeder>(senders, 2);
  }
  ~FourStreams() { NetNodeSender::setMultiplexOverride(std::nullopt); }

  double healthSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - healthStart).count();
  }
  // One room-health sample of every node; holes[i] is node i's delivery-hole counter, losses[i]
  // the share of its packets it found missing (none: not said).
  void sampleHealth(const std::vector<int64_t>& holes, const std::vector<std::optional<double>>& losses = {}) {
    const double t = healthSeconds();
    for (std::size_t i = 0; i < uids.size(); ++i) {
      const uint64_t lw = senders[i]->loopWord();
      health.recordNode(uids[i], uids[i], t, RoomHealth::Cls::array, holes[i], 0, 0, true,
                        lw & NetNodeSender::kLoopCongested, std::nullopt, lw & NetNodeSender::kLoopLinkDown,
                        i < losses.size() ? losses[i] : std::nullopt);
    }
  }
  void stop() {
    for (auto& s : senders) s->stop();
    feeder->stop();
    EXPECT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 5s));
  }
  // The stand-ins after the first received every packet, in order of sequence.
  void expectOthersWhole() {
    for (std::size_t i = 1; i < uids.size(); ++i) {
      SCOPED_TRACE(uids[i]);
      SenderTest::settledCount(*nodes[i]);
      const auto r = SenderTest::split(*nodes[i]);
      ASSERT_GT(r.firsts.size(), 2000u);
      std::set<uint32_t> seqs;
      for (auto k : r.firsts) seqs.insert(r.all[k].view.sequence);
      EXPECT_EQ(*seqs.begin(), 0u);
      EXPECT_EQ(*seqs.rbegin(), uint32_t(seqs.size() - 1)) << "a packet of another node is missing";
      EXPECT_EQ(senders[i]->stats().sendErrs, 0);
    }
  }
  // No stream allocated on its real-time path: the last check of a test, since a sanitizer build
  // cannot count allocations and skips from here.
  void expectNoRealTimeAllocations() {
    REQUIRE_ALLOCATION_PROBE();
    for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(senders[i]->realTimeAllocations(), 0u) << uids[i];
  }
};

// Gaps in the sequence numbers a stand-in received (its delivery holes).
int64_t sequenceHoles(const LoopbackStreamNode& node) {
  std::set<uint32_t> seqs;
  for (const auto& p : node.packets()) seqs.insert(p.view.sequence);
  int64_t holes = 0;
  uint32_t expect = 0;
  for (uint32_t s : seqs) {
    if (s != expect) holes += 1;
    expect = s + 1;
  }
  return holes;
}

}  // namespace

// The first of four streams goes out of a veth pair whose near end goes down for 4 s. Its
// datagrams are refused as unreachable: the stream stops sending (one refused batch, then a
// probe of one packet every 0.5 s, its other packets dropped unbuilt), its time requests pause
// with its audio (at most one in 3 s: it asked ten a second, each a failing send and a read),
// the other three lose nothing, the hub still makes one call a slot, and the link is told as
// down, naming that node alone, while it is down, in a notice and in the room-health record.
// Once the link is back the stream sends again within a second.
TEST(DISABLED_SenderOwnNetwork, ALinkThatIsDownCostsOneCallAndIsToldWhileDown) {
  REQUIRE_OWN_NETWORK();
  const std::string near = "q220n", far = "q220f";
  ASSERT_TRUE(step("ip link add " + near + " type veth peer name " + far));
  struct Remove {
    std::string link;
    ~Remove() { runCommand("ip link del " + link); }
  } remove{near};
  ASSERT_TRUE(step("ip addr add 10.220.0.1/24 dev " + near));
  ASSERT_TRUE(step("ip link set " + far + " up"));
  ASSERT_TRUE(step("ip link set " + near + " up"));
  const std::string neighbour = "ip neigh replace 10.220.0.2 lladdr 02:00:00:00:02:20 dev " + near + " nud permanent";
  ASSERT_TRUE(step(neighbour));
  const bool ringHub = UdpSendRing::open() != nullptr;

  FourStreams four("down", "10.220.0.2", "mode=2 wide=1 fmt=s32 dup=1");
  ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().streaming == 4; }, 5s));
  ASSERT_TRUE(SenderTest::waitFor([&] { return four.nodes[1]->packetCount() > 800; }, 5s));
  const std::vector<int64_t> noHoles(4, 0);
  four.sampleHealth(noHoles);
  EXPECT_EQ(four.senders[0]->stats().sendErrs, 0) << "the link refused datagrams while up";

  // Down for 2 s. The hub's and the stream's figures are read from their published windows.
  const NetSenderHub::Stats hubBefore = NetSenderHub::shared().stats();
  const NetNodeSender::Stats before = four.senders[0]->stats();
  ASSERT_TRUE(step("ip link set " + near + " down"));
  const auto upAt = std::chrono::steady_clock::now() + 4s;
  bool toldWhileDown = false;
  bool markedWhileDown = false;
  // The stream's figures from the first window it published after it marked the link down: its
  // calls from there on are the probes alone. (The window before the link went down may be a
  // second old, and a stream that sends its own batches makes a call for each of that second's
  // passes.)
  int markedWindow = -1;
  std::optional<NetNodeSender::Stats> sinceMarked;
  std::chrono::steady_clock::time_point sinceMarkedAt;
  while (std::chrono::steady_clock::now() < upAt) {
    std::this_thread::sleep_for(50ms);
    four.sampleHealth(noHoles);
    const NetNodeSender::Stats now = four.senders[0]->stats();
    if (markedWindow >= 0 && !sinceMarked && now.windows > markedWindow) {
      sinceMarked = now;
      sinceMarkedAt = std::chrono::steady_clock::now();
    }
    if (!markedWhileDown && (four.senders[0]->loopWord() & NetNodeSender::kLoopLinkDown)) {
      markedWhileDown = true;
      markedWindow = now.windows;
    }
    for (const auto& p : four.env.problems()) toldWhileDown = toldWhileDown || contains(p, "link is down");
  }
  // The stream's window published last while the link was down.
  const int windowsDown = four.senders[0]->stats().windows;
  ASSERT_TRUE(SenderTest::waitFor([&] { return four.senders[0]->stats().windows > windowsDown; }, 3s));
  const NetNodeSender::Stats down = four.senders[0]->stats();
  const double markedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sinceMarkedAt).count();
  const NetSenderHub::Stats hubDown = NetSenderHub::shared().stats();
  ASSERT_TRUE(step("ip link set " + near + " up"));
  ASSERT_TRUE(step(neighbour));
  // Back: its next probe goes out, and the stream with it.
  const auto backAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(SenderTest::waitFor([&] { return !(four.senders[0]->loopWord() & NetNodeSender::kLoopLinkDown); }, 6s))
      << "the link stayed down after it came back";
  const double backSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - backAt).count();
  EXPECT_LE(backSeconds, 1.0) << "the stream played again only " << backSeconds << " s after its link came back";
  four.sampleHealth(noHoles);
  four.stop();

  const int64_t refused = down.sendsUnreachable - before.sendsUnreachable;
  const int64_t dropped = down.sendsDropped - before.sendsDropped;
  const int64_t slots = hubDown.slots - hubBefore.slots;
  const int64_t callsWhileMarked = sinceMarked ? down.sendCalls - sinceMarked->sendCalls : -1;
  const int64_t requestsWhileMarked = sinceMarked ? down.timeRequests - sinceMarked->timeRequests : -1;
  std::printf("link down: %lld datagrams refused as unreachable, %lld packets dropped unbuilt, %lld own calls (%lld "
              "while marked down); hub %lld send calls in %lld slots; %lld time requests in %.1f s marked down; "
              "sending again %.2f s after the link came back\n",
              (long long)refused, (long long)dropped, (long long)(down.sendCalls - before.sendCalls),
              (long long)callsWhileMarked, (long long)(hubDown.sendCalls - hubBefore.sendCalls), (long long)slots,
              (long long)requestsWhileMarked, markedSeconds, backSeconds);
  EXPECT_TRUE(markedWhileDown);
  EXPECT_TRUE(toldWhileDown) << "the link was not told while it was down";
  for (const auto& p : four.env.problems()) {
    if (contains(p, "link is down")) {
      EXPECT_TRUE(contains(p, "net:down-a\u2019s link is down")) << "told of another node: " << p;
    }
  }
  // Some 5 s down, counting the window: the first refused batch and at most one probe every
  // 0.5 s, each a packet and its healing copy; everything else dropped unbuilt.
  EXPECT_GT(refused, 0);
  EXPECT_LE(refused, UdpSendBatch::kCapacity + 2 * 12);
  ASSERT_TRUE(sinceMarked) << "no window published while the link was down";
  EXPECT_GE(markedSeconds, 1.5);
  EXPECT_LE(requestsWhileMarked, 1) << "time requests went on while the link was down";
  EXPECT_GT(dropped, 1000);
  if (ringHub) {
    // Every slot's sends leave in one call of the hub; the stream makes none of its own.
    EXPECT_EQ(down.sendCalls, before.sendCalls);
    EXPECT_LE(hubDown.sendCalls - hubBefore.sendCalls, slots);
  } else {
    // One probe every 0.5 s between the two windows, one call each (and one for the window's
    // edge): a link that comes back is found within half a second.
    // Every datagram refused once the link was marked down came from one of those probe calls.
    EXPECT_LE(down.sendsUnreachable - sinceMarked->sendsUnreachable, callsWhileMarked * int64_t(UdpSendBatch::kCapacity))
        << "datagrams were refused beyond the probes while the link was marked down";
    EXPECT_LE(callsWhileMarked, int64_t(markedSeconds / 0.5) + 2)
        << "the stream sent more than its probes while its link was down";
  }
  const RoomHealth::Summary record = four.health.summary(four.healthSeconds());
  ASSERT_EQ(record.nodes.size(), 4u);
  EXPECT_GT(record.nodes[0].linkDownMinutes, 0.0) << "the room-health record missed the link that was down";
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(record.nodes[i].linkDownMinutes, 0.0) << four.uids[i];

  four.expectOthersWhole();
  four.expectNoRealTimeAllocations();
}

// The share (%) of the packets from sequence `from` on that a stand-in never received, as its
// status line tells the host (gaps beside rx); none before it expected any.
std::optional<double> lossSince(const LoopbackStreamNode& node, uint32_t from) {
  std::set<uint32_t> seqs;
  for (const auto& p : node.packets())
    if (!p.view.bytes.empty() && p.view.sequence >= from) seqs.insert(p.view.sequence);
  if (seqs.empty()) return std::nullopt;
  const double expected = double(*seqs.rbegin() - from + 1);
  return 100.0 * (expected - double(seqs.size())) / expected;
}

// The first of four streams goes through a path that drops packets while every send succeeds:
// a token bucket with a short queue (it drops what it cannot pass rather than holding it), or
// 20 % loss. The stream is never refused nor its link told as congested; its node's losses
// (reported as its status line would, every 100 ms) are told as its path losing packets, with
// the figure, within 2 s, in a notice naming it and in the room-health record, and its holes
// too; the other three play untouched.
TEST(DISABLED_SenderOwnNetwork, APathThatDropsPacketsIsToldAsLosingThem) {
  REQUIRE_OWN_NETWORK();
  struct Row {
    const char* name;
    std::string qdisc;  // on the node's port, or none: the path is a relay that loses 20 %
  };
  // The stream needs some 3.4 Mbit/s; the bucket passes 2 and queues at most 4 kB.
  const Row rows[] = {{"short queue", "tbf rate 2mbit burst 4kb limit 4kb"}, {"20 % loss", ""}};
  WifiLinkProfile lossy;
  lossy.name = "lossy";
  lossy.lossMean = 0.2;
  lossy.lossBurstUs = 3000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without healing copies a lost packet is a hole at the node.
    FourStreams four(row.qdisc.empty() ? "lossr" : "lossq", "", "mode=2 wide=1 fmt=s32 dup=0",
                     row.qdisc.empty() ? std::optional<WifiLinkProfile>(lossy) : std::nullopt);
    ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().streaming == 4; }, 5s));
    ASSERT_TRUE(SenderTest::waitFor([&] { return four.nodes[0]->packetCount() > 800; }, 5s));
    const std::string port = std::to_string(four.nodes[0]->port());
    struct Remove {
      ~Remove() { runCommand("tc qdisc del dev lo root"); }
    } remove;
    // The relay loses from the start; the node's first report of it counts from here.
    if (!row.qdisc.empty()) {
      ASSERT_TRUE(step("tc qdisc add dev lo root handle 1: htb default 20"));
      ASSERT_TRUE(step("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit"));
      ASSERT_TRUE(step("tc class add dev lo parent 1: classid 1:20 htb rate 10gbit"));
      ASSERT_TRUE(step("tc qdisc add dev lo parent 1:10 handle 10: " + row.qdisc));
    }
    const auto faultAt = std::chrono::steady_clock::now();
    if (!row.qdisc.empty()) {
      ASSERT_TRUE(step("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + port +
                       " 0xffff flowid 1:10"));
    }
    uint32_t from = uint32_t(four.nodes[0]->packetCount() + 100);
    const auto end = faultAt + 3s;
    bool everCongested = false;
    std::optional<double> toldAfter;
    double worst = 0;
    const std::string uid = four.uids[0];
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      const auto loss = lossSince(*four.nodes[0], from);
      if (loss) worst = std::max(worst, *loss);
      NetNodeSenderLinks::Telemetry telemetry;
      telemetry.lossPct = loss;
      four.env.setStatus(uid, "mode=2 wide=1 fmt=s32 dup=0", telemetry);
      four.sampleHealth({sequenceHoles(*four.nodes[0]), 0, 0, 0}, {loss, 0.0, 0.0, 0.0});
      everCongested = everCongested || (four.senders[0]->loopWord() & NetNodeSender::kLoopCongested);
      for (const auto& p : four.env.problems()) {
        if (!toldAfter && contains(p, uid + "\u2019s path loses packets"))
          toldAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - faultAt).count();
      }
    }
    four.stop();

    std::printf("%s: %.1f %% of the packets lost at worst, told after %.2f s\n", row.name, worst,
                toldAfter.value_or(-1));
    EXPECT_FALSE(everCongested) << "a path that drops was told as congestion here";
    EXPECT_EQ(four.senders[0]->stats().sendsRefused, 0);
    ASSERT_TRUE(toldAfter) << "the path that lost packets was not told";
    EXPECT_LE(*toldAfter, 2.0);
    for (const auto& p : four.env.problems()) {
      if (contains(p, "path loses packets")) {
        EXPECT_TRUE(contains(p, uid + "\u2019s path")) << p;
      }
    }
    const RoomHealth::Summary record = four.health.summary(four.healthSeconds());
    ASSERT_EQ(record.nodes.size(), 4u);
    EXPECT_GT(record.nodes[0].holes30, 10) << "the path dropped nothing";
    EXPECT_EQ(record.nodes[0].holesWhileSent, record.nodes[0].holes30);
    EXPECT_GT(record.nodes[0].lossyMinutes, 0.0);
    EXPECT_GE(record.nodes[0].worstLossPct, 5.0);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(record.nodes[i].lossyMinutes, 0.0) << four.uids[i];
    ASSERT_EQ(record.causes.size(), 1u);
    EXPECT_TRUE(contains(record.causes[0], uid + "\u2019s path loses packets")) << record.causes[0];
    EXPECT_TRUE(contains(record.causes[0], "% of the packets lost")) << record.causes[0];
    four.expectOthersWhole();
    four.expectNoRealTimeAllocations();
  }
}

// A destination whose network is unreachable (no route to it in this namespace) refuses every
// datagram of a batch to it in the one call that found it so, sent directly or through the send
// ring: each counted as unreachable, none sent again, and a receiver's datagrams after them
// still arrive (one call more for them).
TEST(DISABLED_SenderOwnNetwork, AnUnreachableDestinationCostsOneCall) {
  REQUIRE_OWN_NETWORK();
  auto in = UdpSocket::bound(UdpAddress::loopback(0));
  auto out = UdpSocket::openNonBlocking();
  ASSERT_TRUE(in && out);
  in->setReceiveTimeout(300'000);
  const sockaddr_in reachable = in->localAddress()->toSockaddr();
  const sockaddr_in unreachable = UdpAddress::parse("10.220.9.9", 41220)->toSockaddr();
  const std::vector<uint8_t> datagram(600, 0x42);
  auto ring = UdpSendRing::open();
  struct Row {
    const char* what;
    int toUnreachable, toReachable, calls;
  };
  const Row rows[] = {{"only unreachable", 16, 0, 1}, {"unreachable, then reachable", 4, 4, 2}};
  for (const bool throughRing : {false, true}) {
    if (throughRing && !ring) continue;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (throughRing ? " (ring)" : " (direct)"));
      UdpSendBatch batch;
      for (int i = 0; i < row.toUnreachable; ++i) batch.add(unreachable, datagram);
      for (int i = 0; i < row.toReachable; ++i) batch.add(reachable, datagram);
      int refused = 0, calls = 0;
      if (throughRing) {
        ASSERT_TRUE(ring->add(batch, out->fd()));
        calls = ring->submit();
        refused = ring->refusedOf(0);
      } else {
        refused = batch.send(out->fd());
        calls = batch.lastCalls();
      }
      EXPECT_EQ(refused, row.toUnreachable);
      EXPECT_EQ(batch.lastUnreachable(), row.toUnreachable);
      EXPECT_EQ(calls, row.calls);
      std::array<uint8_t, 1024> buf;
      int got = 0;
      while (got < row.toReachable && in->receive(buf)) got += 1;
      EXPECT_EQ(got, row.toReachable);
    }
  }
}
