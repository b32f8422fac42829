// Node sender: pacing rules, statistics figures, refusal watch, addresses and thread names,
// staging, and whole streams against stand-in nodes on 127.0.0.1.
#include "nodes/send/Sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "nodes/LoopbackStreamNode.hpp"
#include "nodes/SenderTestSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/send/SenderPacing.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/Settings.hpp"

using namespace std::chrono_literals;
using SenderTest::Environment;
using SenderTest::OwnThreads;
using SenderTest::StageFeeder;
using SenderTest::stopAndSettle;

namespace {

std::array<uint8_t, 4> ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

uint64_t wordFor(std::array<uint8_t, 4> ip, uint16_t port, bool valid) {
  uint64_t w = uint64_t(ip[0]) | uint64_t(ip[1]) << 8 | uint64_t(ip[2]) << 16 | uint64_t(ip[3]) << 24;
  const uint16_t portNet = uint16_t((port >> 8) | (port << 8));
  w |= uint64_t(portNet) << 32;
  if (valid) w |= NetNodeSender::kDestValid;
  return w;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(node_sender_pacing, DuePacketsTable) {
  struct Case {
    int64_t avail, expected;
  };
  for (const Case& c : {Case{0, 0}, {59, 0}, {60, 1}, {571, 9}, {32768, 546}, {33068, 546}, {-100, 0}}) {
    EXPECT_EQ(NetNodeSenderPacing::duePackets(c.avail, 60, 32768), c.expected) << c.avail;
  }
  EXPECT_EQ(NetNodeSenderPacing::duePackets(600, 0, 32768), 0);
}

TEST(node_sender_pacing, PassBudgetTable) {
  struct Case {
    int64_t due;
    double elapsedUs;
    int64_t expected;
  };
  for (const Case& c : {Case{9, 1000, 9}, {10, 50, 10}, {240, 1000, 16}, {240, 3000, 48}, {240, 300000, 64},
                        {546, 4000000, 64}, {3, 1000000, 3}, {0, 1000, 0}}) {
    EXPECT_EQ(NetNodeSenderPacing::passBudget(c.due, c.elapsedUs, 512, 60, 32768), c.expected)
        << c.due << " " << c.elapsedUs;
  }
}

TEST(node_sender_figures, LateHistogramPercentiles) {
  NetNodeSender::LateHistogram h;
  EXPECT_EQ(h.p99Us(), 0);
  for (int i = 0; i < 985; ++i) h.add(100);
  for (int i = 0; i < 15; ++i) h.add(5000);
  EXPECT_EQ(h.p99Us(), 5100);
  h.reset();
  h.add(25000);
  EXPECT_EQ(h.maxUs, 25000);
  EXPECT_EQ(h.p99Us(), 25000);
  h.reset();
  h.add(-40);  // early wakes count as on time
  EXPECT_EQ(h.counts[0], 1);
  EXPECT_EQ(h.p99Us(), 100);
}

TEST(node_sender_figures, RealTimeStateLabelsAndLoopBits) {
  using RT = NetNodeSender::RTState;
  EXPECT_EQ(RT::granted().label(), "real-time");
  EXPECT_EQ(RT::unknown().label(), "off");
  EXPECT_EQ(RT::refused(1).label(), "refused (kern 1)");
  EXPECT_EQ(RT::granted().loopWordBits(), 0x28u);
  EXPECT_EQ(RT::unknown().loopWordBits(), 0x20u);
  EXPECT_EQ(RT::refused(-1).loopWordBits(), 0x30u | (0xffffffffull << 32));
}

TEST(node_sender_control, RefusalWatchFiresOnceOnTheSecondRise) {
  struct Case {
    std::vector<int64_t> readings;
    int firesAt;  // index of the reading that fires, −1 for none
  };
  for (const Case& c : {Case{{5, 5, 6, 6, 7}, 4}, {{5, 6, 4, 5, 6}, 4}, {{5, 6, 4, 5}, -1}, {{3, 3, 3}, -1},
                        {{0, 1, 2, 3, 4}, 2}}) {
    NetNodeSender::RefusalWatch watch;
    int fired = -1, fires = 0;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      if (watch.observe(c.readings[i])) {
        fired = int(i);
        ++fires;
      }
    }
    EXPECT_EQ(fired, c.firesAt);
    EXPECT_LE(fires, 1);
  }
}

TEST(node_sender_control, DecodeAddressAndThreadNames) {
  EXPECT_EQ(NetNodeSender::decodeAddress(wordFor(ipv4(192, 168, 1, 7), 41100, true)), "192.168.1.7:41100");
  EXPECT_FALSE(NetNodeSender::streamAddress("net:never-made").has_value());

  const std::string a = NetNodeSender::threadNameFor("net:living-room-left");
  EXPECT_EQ(a.size(), 15u);
  EXPECT_EQ(a.rfind(NetNodeSender::kThreadNamePrefix, 0), 0u);
  EXPECT_EQ(a, NetNodeSender::threadNameFor("net:living-room-left"));
  EXPECT_NE(a, NetNodeSender::threadNameFor("net:living-room-right"));
  EXPECT_EQ(std::string(NetNodeSender::kHubThreadName).size(), 15u);
}

TEST(node_sender_control, LatchMultiplexFollowsOverrideThenDefault) {
  Settings& settings = Settings::standard();
  settings.remove(NetNodeSender::kMultiplexKey);
  NetNodeSender::setMultiplexOverride(std::nullopt);
  NetNodeSender::latchMultiplex();
  EXPECT_TRUE(NetNodeSender::multiplexLatched());  // absent key: the hub
  settings.setBool(NetNodeSender::kMultiplexKey, false);
  NetNodeSender::latchMultiplex();
  EXPECT_FALSE(NetNodeSender::multiplexLatched());
  NetNodeSender::setMultiplexOverride(true);
  NetNodeSender::latchMultiplex();
  EXPECT_TRUE(NetNodeSender::multiplexLatched());
  NetNodeSender::setMultiplexOverride(std::nullopt);
  settings.remove(NetNodeSender::kMultiplexKey);
  NetNodeSender::latchMultiplex();
}

TEST(node_sender_stage, OverrunKeepsHalfARingAndStagingDoesNotAllocate) {
  static_assert(std::is_base_of_v<NetStageSink, NetNodeSender>, "the render core stages through NetStageSink");
  auto sender = NetNodeSender::forNode("net:ns-overrun");
  std::vector<float> big(33000u * 6u, 0.25f);
  const int64_t before = sender->stagedFrames();
  const uint64_t allocs = AllocationProbe::threadCount();
  sender->stage(big.data(), 33000, 123'000'000);
  EXPECT_EQ(AllocationProbe::threadCount() - allocs, 0u);
  EXPECT_EQ(sender->stagedFrames() - before, 33000);
  EXPECT_EQ(sender->queuedFrames(), 16384);
  EXPECT_EQ(NetNodeSenderPacing::duePackets(sender->queuedFrames(), 60, 32768), 273);
  sender->stage(big.data(), 512, 0);
  EXPECT_EQ(sender->queuedFrames(), 16384 + 512);
}

namespace {

// A one-lane signal whose every sample names its frame: frame / 2^16, exact in a float and in a
// wide packet's 32-bit samples for the frames this test stages (under 2^16).
float frameSample(int64_t frame) { return float(frame) / 65536.0f; }
int64_t frameOf(float sample) { return std::llround(double(sample) * 65536.0); }
std::vector<float> framesFrom(int64_t first, int count) {
  std::vector<float> block(std::size_t(count), 0.0f);
  for (int i = 0; i < count; ++i) block[std::size_t(i)] = frameSample(first + i);
  return block;
}

// The writer overruns the ring while a pass builds the packet at kDropAt: the hook stages a whole
// ring of later frames (made before the stream starts, so the pass's thread allocates nothing)
// between that packet's copy and its sequence number, once. Static: a stream a failed assertion
// left running may still call it.
constexpr int64_t kDropAt = 1200;
struct RingOverrun {
  std::vector<float> later;
  std::atomic<bool> done{false};
};
RingOverrun ringOverrun;
void overrunWhileBuilding(NetNodeSender& sender, int64_t frame) {
  if (frame < kDropAt || ringOverrun.done.exchange(true)) return;
  sender.stage(ringOverrun.later.data(), int(ringOverrun.later.size()), 0);
}

}  // namespace

// A sender that fell behind drops the older half of its ring; when that happens while a pass is
// building packets, the pass must not send the dropped frames' slots (by then holding later
// audio, which the next pass sends again) nor number them: every datagram carries its own 60
// frames, and each frame the ring kept goes out once, in order.
TEST(node_sender_stage, ADropWhileAPassBuildsSendsEachKeptFrameOnce) {
  constexpr int kEarly = 4096;  // one pass sends them all (68 packets)
  constexpr int kRing = NetNodeSender::kRingFrames;
  constexpr int kPacket = NetNodeSender::kPacketFrames;
  REQUIRE_ALLOCATION_PROBE();
  for (const bool hub : {true, false}) {
    const std::string uid = std::string("net:ns-ringdrop-") + (hub ? "hub" : "own");
    SCOPED_TRACE(uid);
    NetNodeSender::setMultiplexOverride(hub);
    NetNodeSender::latchMultiplex();
    Environment env;
    NetNodeSenderLinks::links().jitterMarginMs = [](const std::string&) { return 0; };
    LoopbackStreamNode::Config config;
    config.answerTime = false;  // untimed packets, sent as soon as they are due
    LoopbackStreamNode node(config);
    env.addNode(uid, uid, node.port());
    env.setStatus(uid, "mode=2 wide=1 fmt=s32 dup=0", {});

    ringOverrun.later = framesFrom(kEarly, kRing);
    ringOverrun.done = false;
    auto sender = NetNodeSender::forNode(uid);
    sender->setPacketBuiltHookForTesting(overrunWhileBuilding);
    sender->start(uid, 1);
    ASSERT_TRUE(SenderTest::waitFor([&] { return NetNodeSender::streamAddress(uid).has_value(); }, 10s));
    const std::vector<float> early = framesFrom(0, kEarly);
    sender->stage(early.data(), kEarly, 0);

    // Kept: the packets sent before the drop, then the newer half of the ring from the drop's
    // read position (its last 4 frames make no packet), numbered on without a gap.
    const int64_t dropRd = kEarly + kRing - kRing / 2;
    std::vector<std::pair<uint32_t, int64_t>> want;  // (sequence, first frame)
    for (int64_t f = 0; f < kDropAt; f += kPacket) want.emplace_back(uint32_t(want.size()), f);
    for (int64_t f = dropRd; f + kPacket <= kEarly + kRing; f += kPacket) want.emplace_back(uint32_t(want.size()), f);
    ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() >= want.size(); }, 10s));
    SenderTest::settledCount(node);
    sender->stop();
    if (hub) {
      ASSERT_TRUE(SenderTest::waitFor([] { return NetSenderHub::shared().stats().threads == 0; }, 3s));
    }
    EXPECT_TRUE(ringOverrun.done);
    EXPECT_EQ(sender->realTimeAllocations(), 0u);
    sender->setPacketBuiltHookForTesting(nullptr);

    // Torn: a frame out of its packet's run; repeated: a frame that came before.
    std::vector<std::pair<uint32_t, int64_t>> got;
    std::set<int64_t> sent;
    int torn = 0, repeated = 0;
    for (const auto& p : node.packets()) {
      const int64_t first = frameOf(p.view.sampleAsFloat(0, 0));
      for (int j = 0; j < kPacket; ++j) {
        const int64_t frame = frameOf(p.view.sampleAsFloat(j, 0));
        torn += frame != first + j;
        repeated += !sent.insert(frame).second;
      }
      got.emplace_back(p.view.sequence, first);
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(repeated, 0);
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g != got.end() || w != want.end()) {
      const auto text = [](auto it, auto end) {
        return it == end ? std::string("nothing")
                         : "seq " + std::to_string(it->first) + " frame " + std::to_string(it->second);
      };
      ADD_FAILURE() << "datagram " << (g - got.begin()) << " of " << got.size() << " (" << want.size()
                    << " wanted): " << text(g, got.end()) << ", wanted " << text(w, want.end());
    }
  }
  NetNodeSender::setMultiplexOverride(std::nullopt);
}

TEST(node_sender_stage, RealTimeRequestIsReported) {
  NetNodeSender::RTState rt;
  std::thread([&] { rt = NetNodeSender::enterRealTime(1250, 250, 1000); }).join();
  // As root SCHED_FIFO is granted; elsewhere the refusal carries the system's code.
  if (rt.kind == NetNodeSender::RTState::Kind::refused) EXPECT_NE(rt.code, 0);
  else EXPECT_EQ(rt.kind, NetNodeSender::RTState::Kind::granted);
}

// ---------------------------------------------------------------------------------------------
// Whole streams

// A paired node with a session: five lanes (the most a sealed wide packet fits a datagram with)
// of wide, healed, sealed packets on the node's own thread; timed once the clock fit holds 8
// samples; a destination move; a stop.
TEST(node_sender_stream, KeyedSixLaneStreamFollowsTheFitAndAMove) {
  OwnThreads own;
  Environment env;
  const std::string uid = "net:ns-keyed";
  const NetNode::KeyIssue issue = NetNode::mintKey(uid);
  ASSERT_EQ(issue.kind, NetNode::KeyIssue::Kind::minted);
  const std::array<uint8_t, 8> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const NetNodeSign::Key session = NetNodeSign::sessionKey(NetNodeSign::Key(issue.key), nonce);

  LoopbackStreamNode::Config config;
  config.key = session;
  LoopbackStreamNode node(config);
  LoopbackStreamNode moved(config);
  env.addNode(uid, "Keyed Node", node.port());
  NetNodeSenderLinks::Telemetry telemetry;
  telemetry.auth = true;
  telemetry.sig = 3;
  telemetry.session = SenderTest::standInSession(session);
  env.setStatus(uid, "mode=2 wide=1 fmt=s32 dup=1 auth=1 sig=3", telemetry);

  auto sender = NetNodeSender::forNode(uid);
  sender->setOnProblem(env.recorder());
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start(uid, 5);
  EXPECT_TRUE(sender->isSignedStream());
  // The feed starts once the stream has its destination: a control side held off a loaded
  // processor for longer than the ring holds would otherwise have the ring drop its oldest
  // half, and the first packets would not carry the frames their numbers stand for.
  ASSERT_TRUE(SenderTest::waitFor([&] { return NetNodeSender::streamAddress(uid).has_value(); }, 10s));
  StageFeeder feeder({sender}, 5);

  ASSERT_TRUE(SenderTest::waitFor([&] { return sender->clockLocked(); }, 20s)) << "the clock fit never locked";
  EXPECT_EQ(NetNodeSender::streamAddress(uid), "127.0.0.1:" + std::to_string(node.port()));
  std::this_thread::sleep_for(1s);
  env.moveNode(uid, moved.port());
  ASSERT_TRUE(SenderTest::waitFor([&] { return moved.packetCount() > 200; }, 6s));
  stopAndSettle(*sender, threadsBefore);
  const std::size_t atStopA = SenderTest::settledCount(node), atStopB = SenderTest::settledCount(moved);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.packetCount(), atStopA) << "packets after stop";
  EXPECT_EQ(moved.packetCount(), atStopB) << "packets after stop";
  feeder.stop();

  const auto a = SenderTest::split(node);
  const auto b = SenderTest::split(moved);
  ASSERT_GT(a.firsts.size(), 1000u);

  // Every packet is a five-lane wide packet sealed under the session (held as it opened).
  for (const auto* r : {&a, &b}) {
    for (const auto& p : r->all) {
      ASSERT_FALSE(p.view.bytes.empty());
      EXPECT_EQ(p.view.kind, NodeWire::PacketKind::twk3);
      EXPECT_EQ(p.view.lanes, 5);
      EXPECT_EQ(p.bytes.size(), NodeWire::packetBytes(NodeWire::PacketKind::twk3, 5, false));
      EXPECT_TRUE(p.tagValid);
    }
  }

  // First copies carry every sequence number from 0 without a gap, across the move.
  std::set<uint32_t> seqs;
  for (auto i : a.firsts) seqs.insert(a.all[i].view.sequence);
  for (auto i : b.firsts) seqs.insert(b.all[i].view.sequence);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(*seqs.begin(), 0u);
  EXPECT_EQ(*seqs.rbegin(), uint32_t(seqs.size() - 1)) << "a gap in the sequence";

  // The audio that arrives is the audio staged (the stream started at a block edge).
  for (std::size_t n = 0; n < 30; ++n) {
    const auto& p = a.all[a.firsts[n]];
    const int64_t frame0 = int64_t(p.view.sequence) * 60;
    for (int f : {0, 31, 59})
      for (int l = 0; l < 5; ++l)
        EXPECT_NEAR(p.view.sampleAsFloat(f, l), SenderTest::sampleAt(frame0 + f, l), 1e-6);
  }

  // Restart: the first packet, then the first one after the move, never on a duplicate.
  int restartsA = 0, restartsB = 0;
  for (auto i : a.firsts) restartsA += a.all[i].view.restart();
  for (auto i : b.firsts) restartsB += b.all[i].view.restart();
  for (auto i : a.duplicates) EXPECT_FALSE(a.all[i].view.restart());
  for (auto i : b.duplicates) EXPECT_FALSE(b.all[i].view.restart());
  EXPECT_EQ(restartsA, 1);
  EXPECT_TRUE(a.all[a.firsts[0]].view.restart());
  EXPECT_EQ(restartsB, 1) << "a destination move sets the restart flag once";
  EXPECT_TRUE(b.all[b.firsts[0]].view.restart());

  // Healing: the duplicate of packet n follows packet n + 24 at once (the same record; the
  // restart packet has none, as its copy could not lose the bit without a new seal).
  ASSERT_GT(a.duplicates.size(), 900u);
  for (std::size_t d : a.duplicates) {
    ASSERT_GT(d, 0u);
    const auto& copy = a.all[d].view;
    const auto& before = a.all[d - 1].view;
    EXPECT_EQ(before.sequence, copy.sequence + 24);
  }
  EXPECT_EQ(a.duplicates.size(), a.firsts.size() - 25) << "every wide packet from the 26th on heals one";
  // Timing: untimed until the fit holds 8 samples, then playout times that advance by one
  // packet length and sit the node's playout delay after the packet's host time.
  EXPECT_FALSE(a.all[a.firsts[0]].view.timed());
  std::vector<const LoopbackStreamNode::Packet*> timed;
  for (auto i : a.firsts)
    if (a.all[i].view.timed()) timed.push_back(&a.all[i]);
  ASSERT_GT(timed.size(), 400u);
  std::vector<double> steps;
  for (std::size_t i = 1; i < timed.size(); ++i) {
    if (timed[i]->view.sequence != timed[i - 1]->view.sequence + 1) continue;
    steps.push_back(double(timed[i]->view.playoutUs) - double(timed[i - 1]->view.playoutUs));
  }
  ASSERT_FALSE(steps.empty());
  std::sort(steps.begin(), steps.end());
  EXPECT_NEAR(steps[steps.size() / 2], 1250.0, 2.0);
  EXPECT_NEAR(steps.front(), 1250.0, 1000.0);
  EXPECT_NEAR(steps.back(), 1250.0, 1000.0);
  // The packet's first frame was staged for host time start + 60 × seq frames; the node is to
  // play it its playout delay (40 ms) later on its own clock.
  const double feedStartUs = double(feeder.startHostTime()) / 1000.0;
  for (const auto* p : timed) {
    const double hostUs = feedStartUs + double(p->view.sequence) * 60.0 / 48'000.0 * 1e6;
    EXPECT_NEAR(double(p->view.playoutUs) - node.nodeTimeUs(hostUs), 40'000.0, 2'000.0) << p->view.sequence;
  }

  // The notices and the real-time proof.
  EXPECT_TRUE(contains(env.problems(),
                       "Keyed Node re-announced at 127.0.0.1:" + std::to_string(moved.port()) + " — its stream follows"));
  EXPECT_GE(sender->stats().windows, 5);
  EXPECT_FALSE(sender->streaming());
  const uint64_t realTimeAllocations = sender->realTimeAllocations();

  // Started again, the stream's fit starts empty: no lock is reported before it holds its own.
  sender->start(uid, 5);
  EXPECT_FALSE(sender->clockLocked()) << "a new stream reported the lock of the one before";
  stopAndSettle(*sender, threadsBefore);

  REQUIRE_ALLOCATION_PROBE();
  EXPECT_EQ(realTimeAllocations, 0u);
  EXPECT_EQ(feeder.stageAllocations(), 0u);
}

// A node run with a new session (the poller agreed one with a node that started anew) while its
// stream runs: at the next time-sync interval the stream takes the session's ready keys and
// signs with them, without allocating on its thread; before any session it sends nothing.
TEST(node_sender_stream, NewSessionRekeysTheStreamWithoutAllocating) {
  OwnThreads own;
  Environment env;
  const std::string uid = "net:ns-era";
  const auto issue = NetNode::mintKey(uid);
  ASSERT_EQ(issue.kind, NetNode::KeyIssue::Kind::minted);
  const NetNodeSign::Key longTerm(issue.key);
  const std::array<uint8_t, 8> first{9, 9, 9, 9, 1, 1, 1, 1}, second{7, 7, 7, 7, 2, 2, 2, 2};
  LoopbackStreamNode::Config config;
  config.key = NetNodeSign::sessionKey(longTerm, first);
  LoopbackStreamNode node(config);
  env.addNode(uid, "Era", node.port());
  NetNodeSenderLinks::Telemetry t;
  t.auth = true;
  t.sig = 3;
  env.setStatus(uid, "mode=2 dup=1 auth=1 sig=3", t);
  auto sender = NetNodeSender::forNode(uid);
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start(uid, 1);
  StageFeeder feeder({sender}, 1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(node.packetCount(), 0u) << "a keyed stream sent before its session";
  EXPECT_EQ(node.timeRequests(), 0);
  t.session = SenderTest::standInSession(NetNodeSign::sessionKey(longTerm, first), 1);
  env.setStatus(uid, "mode=2 dup=1 auth=1 sig=3", t);
  ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() > 200; }, 5s));
  for (const auto& p : node.packets()) EXPECT_TRUE(p.tagValid);

  t.session = SenderTest::standInSession(NetNodeSign::sessionKey(longTerm, second), 2);
  env.setStatus(uid, "mode=2 dup=1 auth=1 sig=3", t);
  node.setKey(NetNodeSign::sessionKey(longTerm, second));
  const std::size_t switched = node.packetCount();
  // 1,000 packets (1.25 s of audio) take the stream beyond one time-sync interval, counted in
  // packets that arrived rather than a sleep, so a starved core waits longer instead of failing.
  ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() > switched + 1000; }, 20s));
  stopAndSettle(*sender, threadsBefore);
  feeder.stop();
  const auto packets = node.packets();
  for (std::size_t i = packets.size() - 400; i < packets.size(); ++i) EXPECT_TRUE(packets[i].tagValid) << i;
  EXPECT_EQ(sender->realTimeAllocations(), 0u);
}

TEST(node_sender_control, MalformedKeyWithholdsTheStream) {
  OwnThreads own;
  Environment env;
  const std::string uid = "net:ns-badkey";
  LoopbackStreamNode node({});
  env.addNode(uid, "Bad Key", node.port());
  const std::string path = *NetNode::keyFilePath(uid);
  std::ofstream(path) << "not a key\n";
  auto sender = NetNodeSender::forNode(uid);
  sender->setOnProblem(env.recorder());
  const int threadsBefore = NetNodeSender::liveThreads();
  const uint64_t genBefore = sender->generation();
  sender->start(uid, 2);
  EXPECT_EQ(sender->generation(), genBefore + 1);
  EXPECT_FALSE(sender->streaming());
  EXPECT_TRUE(NetNode::isWithheld(uid));
  EXPECT_EQ(NetNodeSender::liveThreads(), threadsBefore);
  EXPECT_TRUE(contains(env.problems(), "Key file for Bad Key is malformed — its stream is withheld (fail closed). "
                                       "Fix or remove " + path));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.packetCount(), 0u);
  EXPECT_EQ(node.timeRequests(), 0);
}

TEST(node_sender_control, OldFirmwareGetsVersionOnePacketsUnlessKeyed) {
  OwnThreads own;
  Environment env;
  LoopbackStreamNode plain({}), keyedNode({});
  env.addNode("net:ns-old", "Old Node", plain.port());
  env.addNode("net:ns-old-keyed", "Old Keyed", keyedNode.port());
  ASSERT_EQ(NetNode::mintKey("net:ns-old-keyed").kind, NetNode::KeyIssue::Kind::minted);
  env.setStatus("net:ns-old", "vol=1 fill=20", {});
  env.setStatus("net:ns-old-keyed", "vol=1 fill=20", {});
  auto plainSender = NetNodeSender::forNode("net:ns-old");
  auto keyedSender = NetNodeSender::forNode("net:ns-old-keyed");
  plainSender->setOnProblem(env.recorder());
  keyedSender->setOnProblem(env.recorder());
  const int threadsBefore = NetNodeSender::liveThreads();
  plainSender->start("net:ns-old", 1);
  keyedSender->start("net:ns-old-keyed", 1);
  StageFeeder feeder({plainSender, keyedSender}, 1);
  ASSERT_TRUE(SenderTest::waitFor([&] { return plain.packetCount() > 100; }, 5s));
  ASSERT_TRUE(SenderTest::waitFor([&] { return NetNode::isWithheld("net:ns-old-keyed"); }, 5s));
  // The withheld mark is set just before its notice is reported: wait for the notice too.
  ASSERT_TRUE(SenderTest::waitFor(
      [&] {
        return contains(env.problems(), "Old Keyed: this node’s software is out of date and cannot sign its stream "
                                        "— the stream is withheld (this computer holds a key for it)");
      },
      5s));
  stopAndSettle(*plainSender, threadsBefore + 1);
  stopAndSettle(*keyedSender, threadsBefore);
  feeder.stop();

  for (const auto& p : plain.packets()) {
    ASSERT_FALSE(p.view.bytes.empty());
    EXPECT_EQ(p.view.kind, NodeWire::PacketKind::twkn);
    EXPECT_EQ(p.bytes.size(), 132u);
  }
  EXPECT_EQ(keyedNode.packetCount(), 0u);
  const auto problems = env.problems();
  EXPECT_TRUE(contains(problems, "Old Node: this node’s software is out of date — its audio falls back to fill "
                                 "steering until the node is updated."));
  EXPECT_TRUE(contains(problems, "Old Keyed: this node’s software is out of date and cannot sign its stream — the "
                                 "stream is withheld (this computer holds a key for it)"));
  EXPECT_FALSE(NetNode::isWithheld("net:ns-old"));
}

TEST(node_sender_control, ZoneLagWithoutAFitSendsOnlyTimeSync) {
  OwnThreads own;
  Environment env;
  env.setZoneLagMs(150);
  LoopbackStreamNode::Config silent;
  silent.answerTime = false;
  LoopbackStreamNode node(silent);
  env.addNode("net:ns-zone", "Zone", node.port());
  env.setStatus("net:ns-zone", "mode=2 dup=1", {});
  auto sender = NetNodeSender::forNode("net:ns-zone");
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-zone", 2);
  EXPECT_EQ(sender->zoneLagMs(), 150);
  StageFeeder feeder({sender}, 2);
  std::this_thread::sleep_for(1200ms);
  stopAndSettle(*sender, threadsBefore);
  feeder.stop();
  EXPECT_EQ(node.packetCount(), 0u);
  // Every 100 ms while nothing answers (the quick requests of a fit that is not locked).
  EXPECT_GE(node.timeRequests(), 8);
  EXPECT_LE(node.timeRequests(), 16);
}

TEST(node_sender_control, RecordedTierLimitsWideSamplesExceptOnThePrimary) {
  OwnThreads own;
  Environment env;
  LoopbackStreamNode other({}), primary({});
  env.addNode("net:ns-tier", "Tiered", other.port());
  env.addNode("net:twk-node", "Primary", primary.port());
  for (const char* uid : {"net:ns-tier", "net:twk-node"}) {
    env.setStatus(uid, "mode=2 wide=1 fmt=s32 dup=1", {});
    NetNode::setSentTier(uid, NetNode::Tier{2, false, false});
  }
  auto a = NetNodeSender::forNode("net:ns-tier");
  auto p = NetNodeSender::forNode("net:twk-node");
  const int threadsBefore = NetNodeSender::liveThreads();
  a->start("net:ns-tier", 2);
  p->start("net:twk-node", 2);
  StageFeeder feeder({a, p}, 2);
  ASSERT_TRUE(SenderTest::waitFor([&] { return other.packetCount() > 50 && primary.packetCount() > 50; }, 5s));
  stopAndSettle(*a, threadsBefore + 1);
  stopAndSettle(*p, threadsBefore);
  feeder.stop();
  NetNode::clearSentTiers();
  for (const auto& pk : other.packets()) EXPECT_EQ(pk.view.kind, NodeWire::PacketKind::twk2);
  for (const auto& pk : primary.packets()) EXPECT_EQ(pk.view.kind, NodeWire::PacketKind::twk3);
}

TEST(node_sender_control, NodeThatRequiresKeysRestartsSignedOnceAKeyExists) {
  OwnThreads own;
  Environment env;
  const std::string uid = "net:ns-needkey";
  LoopbackStreamNode node({});
  env.addNode(uid, "Needs Key", node.port());
  NetNodeSenderLinks::Telemetry t;
  t.auth = true;
  env.setStatus(uid, "mode=2 dup=1 auth=1", t);
  auto sender = NetNodeSender::forNode(uid);
  sender->setOnProblem(env.recorder());
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start(uid, 2);
  EXPECT_FALSE(sender->isSignedStream());
  const std::string path = *NetNode::keyFilePath(uid);
  const std::string noKey = "Needs Key requires signed packets and this computer has no key for it — audio is being "
                            "refused. Pair the node (key file: " + path + ")";
  ASSERT_TRUE(SenderTest::waitFor([&] { return contains(env.problems(), noKey); }, 3s));
  const uint64_t gen = sender->generation();
  ASSERT_EQ(NetNode::mintKey(uid).kind, NetNode::KeyIssue::Kind::minted);
  ASSERT_TRUE(SenderTest::waitFor([&] { return sender->isSignedStream(); }, 3s));
  EXPECT_EQ(sender->generation(), gen + 1);
  // The problem is reported just after the signed restart becomes visible: wait for it.
  EXPECT_TRUE(SenderTest::waitFor(
      [&] {
        return contains(env.problems(), "Needs Key requires signed packets and a key for it now exists on this "
                                        "computer — restarting its stream signed");
      },
      3s));
  stopAndSettle(*sender, threadsBefore);
  // After a stop the chain is over: no further restart.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(sender->streaming());
  EXPECT_EQ(sender->generation(), gen + 2);
}

TEST(node_sender_control, KeyedRestartGivesUpWhenTheEngineStoppedTheStream) {
  OwnThreads own;
  Environment env;
  LoopbackStreamNode node({});
  env.addNode("net:ns-race", "Race", node.port());
  auto sender = NetNodeSender::forNode("net:ns-race");
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-race", 2);
  const uint64_t gen = sender->generation();
  sender->stop();  // the engine stops between the tick's decision and its restart
  EXPECT_FALSE(sender->startIfGeneration("net:ns-race", 2, gen));
  EXPECT_FALSE(sender->streaming());
  EXPECT_EQ(sender->generation(), gen + 1);
  EXPECT_TRUE(sender->startIfGeneration("net:ns-race", 2, gen + 1));
  EXPECT_TRUE(sender->streaming());
  EXPECT_EQ(sender->generation(), gen + 2);
  stopAndSettle(*sender, threadsBefore);
}

TEST(node_sender_control, StartingTwiceLeavesOnlyTheSecondGeneration) {
  OwnThreads own;
  Environment env;
  LoopbackStreamNode node({});
  env.addNode("net:ns-twice", "Twice", node.port());
  env.setStatus("net:ns-twice", "mode=2 dup=1", {});
  auto sender = NetNodeSender::forNode("net:ns-twice");
  const int threadsBefore = NetNodeSender::liveThreads();
  const uint64_t gen = sender->generation();
  sender->start("net:ns-twice", 2);
  sender->start("net:ns-twice", 2);
  EXPECT_EQ(sender->generation(), gen + 2);
  StageFeeder feeder({sender}, 2);
  ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() > 50; }, 5s));
  EXPECT_TRUE(SenderTest::waitFor([&] { return NetNodeSender::liveThreads() == threadsBefore + 1; }, 2s));
  stopAndSettle(*sender, threadsBefore);
  feeder.stop();
  // Only one stream sent: its sequence has no repeats and one restart.
  const auto r = SenderTest::split(node);
  EXPECT_TRUE(r.duplicates.empty());
  int restarts = 0;
  for (auto i : r.firsts) restarts += r.all[i].view.restart();
  EXPECT_EQ(restarts, 1);
}

TEST(node_sender_control, UnresolvableHostWaitsAndSaysSoOnce) {
  OwnThreads own;
  Environment env;
  NetNodeSenderLinks::links().resolve = [](const std::string&, uint16_t) { return std::optional<UdpAddress>(); };
  auto sender = NetNodeSender::forNode("net:ns-nowhere");
  sender->setOnProblem(env.recorder());
  const int threadsBefore = NetNodeSender::liveThreads();
  sender->start("net:ns-nowhere", 2);
  const std::string notice = "Can't reach ns-nowhere.local — the node's audio stream is waiting; still trying…";
  ASSERT_TRUE(SenderTest::waitFor([&] { return contains(env.problems(), notice); }, 8s));
  EXPECT_FALSE(NetNodeSender::streamAddress("net:ns-nowhere").has_value());
  EXPECT_EQ(sender->destinationWord() & NetNodeSender::kDestValid, 0u);
  EXPECT_TRUE(sender->streaming());
  stopAndSettle(*sender, threadsBefore);
  const auto problems = env.problems();
  EXPECT_EQ(std::count(problems.begin(), problems.end(), notice), 1);
}

// A node forgotten while it streams, on its own thread and on the hub: its sender stops at once,
// leaves the registry, and its memory goes when its stream has ended (the stream's pass still
// reads it); pairing the node again makes a fresh sender.
TEST(node_sender_control, AForgottenNodesSenderStopsAndGoesOnceItsStreamEnds) {
  for (const bool hub : {false, true}) {
    SCOPED_TRACE(hub ? "on the hub" : "on its own thread");
    NetNodeSender::setMultiplexOverride(hub);
    NetNodeSender::latchMultiplex();
    Environment env;
    LoopbackStreamNode node({});
    const std::string uid = hub ? "net:ns-gone-hub" : "net:ns-gone-own";
    env.addNode(uid, "Gone", node.port());
    env.setStatus(uid, "mode=2 dup=1", {});
    const NetNodeSender::Held before = NetNodeSender::held();
    std::weak_ptr<NetNodeSender> weak;
    {
      auto sender = NetNodeSender::forNode(uid);
      weak = sender;
      sender->start(uid, 2);
      StageFeeder feeder({sender}, 2);
      ASSERT_TRUE(SenderTest::waitFor([&] { return node.packetCount() > 50; }, 5s));
      NetNodeSender::forget(uid);
      EXPECT_FALSE(sender->streaming());
      EXPECT_EQ(NetNodeSender::existing(uid), nullptr);
      EXPECT_EQ(NetNodeSender::held().registered, before.registered);
      feeder.stop();
    }
    EXPECT_TRUE(SenderTest::waitFor([&] { return NetNodeSender::held().forgotten == 0; }, 5s));
    EXPECT_TRUE(weak.expired());
    auto again = NetNodeSender::forNode(uid);
    EXPECT_EQ(NetNodeSender::existing(uid), again);
    NetNodeSender::forget(uid);
    EXPECT_EQ(NetNodeSender::held().registered, before.registered);
  }
  NetNodeSender::setMultiplexOverride(std::nullopt);
}
