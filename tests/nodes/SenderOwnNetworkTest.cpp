// The sending path on links the test shapes itself, in a network namespace of its own (the
// ctest entry runs the program under unshare; tests/CMakeLists.txt):
//  - a token-bucket queue (tc) throttles one of four node streams on loopback: the hub's thread
//    is never held by that node's full send buffer, the other three get every packet, and the
//    throttled node's refusals are counted and told as a congested link, in a notice and in
//    the room-health record;
//  - a veth pair whose MTU drops and comes back: a batch that could not segment sends one by
//    one, retries segmenting after its retry time (on an injected clock) at the cost of one
//    send, and segments again once the MTU is back.
// Outside a namespace of its own the test refuses to touch the host's interfaces.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "SenderTestSupport.hpp"
#include "nodes/NetSenderHub.hpp"
#include "nodes/RoomHealthRecorder.hpp"
#include "platform/UdpSendBatch.hpp"
#include "platform/UdpSocket.hpp"
#include "support/AllocationProbeGuard.hpp"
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
  if (std::getenv("QUILLARY_REAL_TIME_DUE"))
    EXPECT_TRUE(realTime) << "run as root, the hub's real-time scheduling was " << during.rt.label();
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
