// A jitter margin that moves while nodes play, on an injected clock: the host's stream goes to
// each node through a seeded Wi-Fi link model, every packet due its send time plus the margin in
// force when it left, and the node's receiver and player take it as the link delivers it. The
// stream is the frame-stamped signal, and what each node played is decoded frame by frame.
//  - The margin stepping up (75 → 80, 100, 150, 341 ms) and back while four nodes play: no node
//    plays a frame twice or out of order; a small step glides, a large one is a gap of its length.
//  - A link that stalls longer than the automatic margin, its holes reported by the node's
//    status line to the host's stall book: the first stall is heard as one hole, the margin
//    then grows to cover it, and every later stall is ridden.
//  - A step up soon after such a stall, or while the link still holds the audio, on a node
//    whose zone plays behind the array's deadlines, replays nothing and adds to the stall's hole
//    no more than the step's own gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodeprog/NodePlayer.hpp"
#include "nodeprog/NodeReceiver.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/link/JitterMarginMove.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "platform/Settings.hpp"
#include "support/FrameStamp.hpp"
#include "support/WifiLink.hpp"

namespace margin_move {

constexpr double kStartUs = 1e6;
constexpr int kFrames = NodeWire::kFramesPerPacket;
constexpr double kPacketUs = kFrames * 1e6 / 48000.0;  // 1.25 ms
constexpr int kHealingDistance = 24;
constexpr double kOutputLatencyUs = 20'000;
constexpr int kBlock = 120;
constexpr double kBlockUs = kBlock * 1e6 / 48000.0;
constexpr int kAutomaticMs = 75;

// One node behind its link: what it receives, plays and reports.
struct SimNode {
  explicit SimNode(WifiLink l) : link(std::move(l)) {
    pc.channels = 1;
    receiver = std::make_unique<NodeReceiver>(NodeReceiver::Config{}, *buffer, status);
    player = std::make_unique<NodePlayer>(pc, *buffer, status, NodeClock());
  }
  WifiLink link;
  NodePlayer::Config pc;
  std::unique_ptr<DeadlineBuffer> buffer = std::make_unique<DeadlineBuffer>();
  NodeStatus status;
  std::unique_ptr<NodeReceiver> receiver;
  std::unique_ptr<NodePlayer> player;
  struct Sent {
    int64_t seq;
    uint64_t playoutUs;
    bool copy;  // the healing copy: its restart flag cleared
  };
  std::multimap<double, Sent> inFlight;  // by arrival
  std::vector<float> heard;
  int marginMs = kAutomaticMs;  // the host's margin for the node
  double zoneLagUs = 0;          // the node's zone plays this much after the array's deadline
  double inForceUs = -1;         // the stream's margin in force as its packets leave
};

// The array's run: packets leave every 1.25 ms (each with its healing copy 24 packets later),
// blocks are played every 2.5 ms. margin(node, index, nowS) is asked before each packet leaves;
// poll(node, index, nowS) every half second, as the host's status poller would.
struct ArrayRun {
  std::vector<std::unique_ptr<SimNode>> nodes;
  std::function<int(SimNode&, std::size_t, double)> margin;
  std::function<void(SimNode&, std::size_t, double)> poll;

  void run(double seconds) {
    std::vector<float> samples(kFrames), out(kBlock);
    std::vector<uint8_t> bytes(NodeWire::kMaxPacketBytes);
    std::vector<std::vector<uint64_t>> deadlines(nodes.size());
    const int64_t packets = int64_t(seconds * 1e6 / kPacketUs);
    int64_t next = 0;
    double nextPollUs = kStartUs + 500'000;
    const double endUs = kStartUs + seconds * 1e6;
    for (double renderUs = kStartUs; renderUs < endUs; renderUs += kBlockUs) {
      for (; next < packets + kHealingDistance && kStartUs + double(next) * kPacketUs <= renderUs; ++next) {
        const double sentUs = kStartUs + double(next) * kPacketUs;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          SimNode& n = *nodes[i];
          if (next < packets) {
            if (margin) n.marginMs = margin(n, i, sentUs / 1e6);
            // The sender's rule, packet by packet: a larger margin at once, a smaller one gliding.
            n.inForceUs = NetNode::nextMarginUs(n.inForceUs < 0 ? n.marginMs * 1000.0 : n.inForceUs,
                                                n.marginMs * 1000.0, kPacketUs);
            deadlines[i].push_back(uint64_t(std::llround(sentUs + n.inForceUs + n.zoneLagUs + kOutputLatencyUs)));
          }
          for (int64_t seq : {next, next - kHealingDistance}) {
            if (seq < 0 || seq >= packets) continue;
            const WifiLink::Fate fate = n.link.offer(sentUs);
            for (int c = 0; c < fate.copies; ++c)
              n.inFlight.emplace(fate.deliverUs[c], SimNode::Sent{seq, deadlines[i][std::size_t(seq)], seq != next});
          }
        }
      }
      for (auto& np : nodes) {
        SimNode& n = *np;
        for (auto it = n.inFlight.begin(); it != n.inFlight.end() && it->first <= renderUs; it = n.inFlight.erase(it)) {
          const int64_t seq = it->second.seq;
          for (int f = 0; f < kFrames; ++f) samples[std::size_t(f)] = FrameStamp::sample(seq * kFrames + f);
          NodeWire::AudioHeader h;
          h.sequence = uint32_t(seq);
          h.lanes = 1;
          h.restart = seq == 0 && !it->second.copy;
          h.timed = true;
          h.playoutUs = it->second.playoutUs;
          const auto len = NodeWire::writeAudioPacket(bytes, NodeWire::PacketKind::twk3, h, samples, nullptr);
          n.receiver->onAudio({bytes.data(), len}, it->first);
        }
        n.player->render(out.data(), kBlock, uint64_t((renderUs + kOutputLatencyUs) * 1000.0), 1e9 / 48000.0);
        n.heard.insert(n.heard.end(), out.begin(), out.end());
      }
      if (renderUs >= nextPollUs) {
        nextPollUs += 500'000;
        if (poll)
          for (std::size_t i = 0; i < nodes.size(); ++i) poll(*nodes[i], i, renderUs / 1e6);
      }
    }
  }
};

// What a node played, decoded; silences of at least 5 ms only.
FrameStamp::Decoded decoded(const SimNode& n) {
  FrameStamp::Options o;
  o.minSilence = 240;
  return FrameStamp::decode(n.heard, o);
}

// Silences heard after the node first played (each: start s, length ms).
std::vector<std::pair<double, double>> silences(const FrameStamp::Decoded& d) {
  std::vector<std::pair<double, double>> found;
  for (const auto& e : d.of(FrameStamp::Kind::silence)) found.emplace_back(double(e.at) / 48000.0, double(e.frames) / 48.0);
  return found;
}

// No frame played twice or out of order, beyond the rounding of a run's edge.
void expectInOrder(const FrameStamp::Decoded& d) {
  EXPECT_LE(d.longest(FrameStamp::Kind::repeat), 2) << d.describe();
  EXPECT_LE(d.longest(FrameStamp::Kind::reorder), 2) << d.describe();
}

WifiLinkProfile homeLink(const char* name, double baseUs, double jitterUs, double lossMean) {
  WifiLinkProfile p;
  p.name = name;
  p.baseDelayUs = baseUs;
  p.jitterMeanUs = jitterUs;
  p.lossMean = lossMean;
  p.lossBurstUs = 3000;
  return p;
}

}  // namespace margin_move

// The margin steps up while four nodes on four links play (75 → 80 at 2 s, 100 at 4 s, 150 at
// 10 s, 341 at 13 s) and back to 75 at 16 s, gliding down. No node plays a frame twice or out of
// order. The 5 and 20 ms steps glide (the load watch's are 25 ms); the 50 and 191 ms steps are
// gaps of their length (a fade out, silence, a fade in), and the nodes' gaps end together, at
// the new deadlines. None underruns, resets beyond its stream's first, or takes a packet late, and
// each is at its deadlines again after every step.
TEST(node_program_MarginMove, MarginStepsUpNeverReplayTheStream) {
  using namespace margin_move;
  ArrayRun a;
  const WifiLinkProfile links[] = {homeLink("clean", 1500, 0, 0), homeLink("home", 2000, 1500, 0.005),
                                   homeLink("busy", 4000, 3000, 0.02), homeLink("quiet", 800, 200, 0)};
  for (std::size_t i = 0; i < std::size(links); ++i)
    a.nodes.push_back(std::make_unique<SimNode>(WifiLink(links[i], 11 + i, 1e12)));
  struct Step {
    double atS;
    int ms;
  };
  const Step steps[] = {{0, 75}, {2, 80}, {4, 100}, {10, 150}, {13, 341}, {16, 75}};
  a.margin = [&](SimNode&, std::size_t, double nowS) {
    int ms = 75;
    for (const Step& st : steps)
      if (nowS >= kStartUs / 1e6 + st.atS) ms = st.ms;
    return ms;
  };
  std::vector<std::vector<int>> modes(a.nodes.size());
  a.poll = [&](SimNode& n, std::size_t i, double) { modes[i].push_back(n.status.mode.load()); };
  a.run(21);
  std::vector<std::vector<int64_t>> gapEnds(a.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const SimNode& n = *a.nodes[i];
    SCOPED_TRACE(links[i].name);
    const FrameStamp::Decoded d = decoded(n);
    expectInOrder(d);
    EXPECT_EQ(n.status.replayed.load(), 0);
    EXPECT_EQ(n.status.glidedSteps.load(), 2);
    EXPECT_EQ(n.status.gappedSteps.load(), 2);
    EXPECT_EQ(n.status.slams.load(), 0);
    EXPECT_EQ(n.status.underruns.load(), 0);
    EXPECT_EQ(n.status.resets.load(), 1) << "the stream's own start only";
    EXPECT_EQ(n.status.late.load(), 0);
    // The gaps: as long as their steps, less the fade out.
    const auto gaps = silences(d);
    ASSERT_EQ(gaps.size(), 2u) << d.describe();
    EXPECT_NEAR(gaps[0].second, 50, 2.5) << d.describe();
    EXPECT_NEAR(gaps[1].second, 191, 2.5) << d.describe();
    for (const auto& e : d.of(FrameStamp::Kind::silence)) gapEnds[i].push_back(e.at + e.frames);
    // Nothing dropped but what the link lost and the frames the fades played.
    EXPECT_LE(d.frames(FrameStamp::Kind::drop),
              n.status.concealed.load() + 2 * 2 * (NodePlayer::kStepFadeFrames + kFrames)) << d.describe();
    // At its deadlines before each next step (polled every half second).
    for (const double beforeS : {4.0, 9.5, 12.5, 15.5, 20.5}) EXPECT_EQ(modes[i][std::size_t(beforeS * 2) - 1], 2) << beforeS;
  }
  for (std::size_t i = 1; i < a.nodes.size(); ++i)
    for (std::size_t g = 0; g < std::min(gapEnds[0].size(), gapEnds[i].size()); ++g)
      EXPECT_NEAR(double(gapEnds[i][g]), double(gapEnds[0][g]), 48 * 1.5) << links[i].name << " gap " << g << "\n" << decoded(*a.nodes[i]).describe();
}

// A link that holds everything for 200 ms every 15 s (the first at 4 s), under the automatic
// margin of 75 ms. The node's status line goes to the host's poller fold every half second, its
// holes into the stall book, and the margin in force is what the book makes of them: the first
// stall is one silence, the margin grows to cover it (200 ms, as long as the node saw its link
// hold the audio, plus headroom) before the next, and the four after it are ridden.
TEST(node_program_MarginMove, AStallLongerThanTheMarginIsSilentOnceThenRidden) {
  using namespace margin_move;
  const auto previous = Settings::setStandard(Settings::inMemory());
  NetNode::resetStallBook();
  WifiLinkProfile p = homeLink("stalling", 2000, 500, 0);
  p.stallUs = 200'000;
  p.stallEveryUs = 15e6;
  ArrayRun a;
  a.nodes.push_back(std::make_unique<SimNode>(WifiLink(p, 5, kStartUs + 4e6)));
  a.nodes.push_back(std::make_unique<SimNode>(WifiLink(homeLink("clean", 1500, 0, 0), 6, 1e12)));
  std::vector<NetNodeTelemetry> telemetry(a.nodes.size());
  std::vector<NetNodeStatus::Counters> counters(a.nodes.size());
  std::vector<int> inForce(a.nodes.size(), kAutomaticMs);
  const auto uid = [](std::size_t i) { return "net:sim" + std::to_string(i); };
  int64_t longestHeldMs = 0;
  a.poll = [&](SimNode& n, std::size_t i, double nowS) {
    telemetry[i] = NetNodeStatus::fold(telemetry[i], counters[i], n.status.line(), std::chrono::system_clock::now());
    if (i == 0) longestHeldMs = std::max(longestHeldMs, telemetry[i].heldMs.value_or(-1));
    NetNode::foldHoles(uid(i), telemetry[i], inForce[i], nowS);
    inForce[i] = std::max(kAutomaticMs, NetNode::learnedJitterMs(uid(i), nowS));
  };
  a.margin = [&](SimNode&, std::size_t i, double) { return inForce[i]; };
  a.run(78);

  // The first stall, then the step to the margin that covers it: a gap of the step's length,
  // within a second of the stall's end. The four stalls after it are ridden.
  const FrameStamp::Decoded d0 = decoded(*a.nodes[0]);
  expectInOrder(d0);
  const auto stalled = silences(d0);
  ASSERT_EQ(stalled.size(), 2u) << d0.describe();
  EXPECT_NEAR(stalled[0].first, 4.0 + kAutomaticMs / 1000.0, 0.05);
  EXPECT_LT(stalled[1].first, 4.2 + 1.0);
  EXPECT_NEAR(stalled[1].second, inForce[0] - kAutomaticMs, 2.5) << d0.describe();
  EXPECT_EQ(a.nodes[0]->status.gappedSteps.load(), 1);
  EXPECT_EQ(telemetry[0].deliveryHoles, 1);
  // The stall as the node saw it: the wait between arrivals, told while it is recent (the last
  // stall ended 13 s before the end).
  EXPECT_NEAR(double(longestHeldMs), 200, 5);
  EXPECT_EQ(telemetry[0].heldMs, 0);
  EXPECT_EQ(telemetry[1].heldMs, 0) << "a clean link's arrivals come every packet";
  EXPECT_NEAR(NetNode::stallMemory(uid(0), 65).worstMs, 200, 5);
  EXPECT_EQ(inForce[0], NetNode::stallMemory(uid(0), 65).worstMs + NetNode::kStallHeadroomMs);
  EXPECT_EQ(a.nodes[0]->status.resets.load(), 1);
  // The clean link earned nothing and heard nothing missing.
  EXPECT_EQ(inForce[1], kAutomaticMs);
  const FrameStamp::Decoded d1 = decoded(*a.nodes[1]);
  expectInOrder(d1);
  EXPECT_TRUE(silences(d1).empty()) << d1.describe();
  EXPECT_EQ(a.nodes[1]->status.underruns.load(), 0);
  NetNode::resetStallBook();
  Settings::setStandard(previous);
}

// A link stall longer than the margin, and the margin stepping up (75 → 341 ms, what such a
// stall earns under a ceiling above it) on a node whose zone may play some way behind the
// array's deadlines: once the link delivers again, while the output still plays within reach of
// the hole, or while the link still holds the audio (the step another node's stall made). The
// step moves the node's deadlines later: its output plays the frames it only concealed once they
// come, goes back over nothing it played, and holds still for the rest of the step. What is
// heard silent is at most the stall's uncovered part and the step; nothing is dropped beyond the
// stall's uncovered part.
TEST(node_program_MarginMove, AStepUpAroundAStallReplaysNothing) {
  using namespace margin_move;
  struct Row {
    double zoneLagMs, stallMs, stepS;  // the step, after the stall began
  };
  for (const Row row : {Row{0, 300, 0.5}, Row{60, 300, 0.5}, Row{150, 300, 0.5}, Row{60, 200, 0.4}, Row{0, 300, 0.1},
                        Row{60, 300, 0.05}, Row{0, 200, 0.05}}) {
    SCOPED_TRACE(testing::Message() << "zone lag " << row.zoneLagMs << " ms, stall " << row.stallMs << " ms, step at +"
                                    << std::lround(row.stepS * 1000) << " ms");
    WifiLinkProfile p = homeLink("stalling", 2000, 500, 0);
    p.stallUs = row.stallMs * 1000;
    p.stallEveryUs = 1e9;
    ArrayRun a;
    a.nodes.push_back(std::make_unique<SimNode>(WifiLink(p, 5, kStartUs + 4e6)));
    a.nodes[0]->zoneLagUs = row.zoneLagMs * 1000;
    const double stepS = kStartUs / 1e6 + 4 + row.stepS;
    a.margin = [&](SimNode&, std::size_t, double nowS) { return nowS >= stepS ? 341 : kAutomaticMs; };
    a.run(8);
    const SimNode& n = *a.nodes[0];
    // What the buffer could not cover, and the link's own delay on top for the frames counted.
    const double uncoveredMs = row.stallMs - kAutomaticMs - row.zoneLagMs;
    const FrameStamp::Decoded d = decoded(n);
    expectInOrder(d);
    EXPECT_EQ(n.status.replayed.load(), 0);
    EXPECT_LE(double(d.frames(FrameStamp::Kind::silence)) / 48.0, uncoveredMs + (341 - kAutomaticMs) + 2) << d.describe();
    // The frames the step's fades played read as dropped too.
    const double fadesMs = 2.0 * (NodePlayer::kStepFadeFrames + kFrames) / 48.0;
    EXPECT_LE(double(d.frames(FrameStamp::Kind::drop)) / 48.0, std::max(0.0, uncoveredMs) + 5 + fadesMs) << d.describe();
    EXPECT_LE(n.status.drops.load(), int64_t((std::max(0.0, uncoveredMs) + 5) * 48));
    EXPECT_EQ(n.status.slams.load(), 0) << d.describe();
    EXPECT_EQ(n.status.gappedSteps.load(), 1) << n.status.line();
    EXPECT_EQ(n.status.mode.load(), 2) << "at its new deadlines";
  }
}
