// The node's playout behind a Wi-Fi link, on an injected clock: the host's stream (every packet
// sent again 24 packets later, as healing sends it) passes through the seeded link model of the
// benches' relay, and the node's receiver and player take it at the times the link delivers it.
// A burst of losses shorter than the healing distance is heard as nothing; a stall longer than
// the margin is one hole, concealed without a step at either end and counted once at its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

#include "nodeprog/NodePlayer.hpp"
#include "nodeprog/NodeReceiver.hpp"
#include "support/WifiLink.hpp"

namespace {

constexpr double kStartUs = 1e6;
constexpr int kFrames = NodeWire::kFramesPerPacket;
constexpr double kPacketUs = kFrames * 1e6 / 48000.0;  // 1.25 ms
constexpr int kHealingDistance = 24;
constexpr double kMarginUs = 75'000;
// The output hears a block this long after it renders it; a deadline leaves that much beside the
// margin, so a packet is in time when it comes within the margin of its send.
constexpr double kOutputLatencyUs = 20'000;
constexpr int kBlock = 120;  // the output's block in frames, unless a case says otherwise

// A 440 Hz tone: smooth, so that a step at a concealment's ends stands out of its own steps.
float tone(int64_t frame) { return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0)); }
const float kToneStep = float(0.5 * 2 * std::numbers::pi * 440.0 / 48000.0);
// The largest step between two heard samples, in the tone's own largest steps, that is not a
// click: a fade over a packet (1.25 ms) adds at most a sixtieth of the tone's amplitude a frame.
// Repeating a packet from its start would step by up to the whole amplitude (35 of them).
constexpr double kClickFree = 1.5;

struct Datagram {
  double atUs;
  int64_t seq;
};

// The stream through one link, played for `seconds`.
struct PlayoutRun {
  std::unique_ptr<DeadlineBuffer> buffer = std::make_unique<DeadlineBuffer>();
  NodeStatus status;
  std::vector<float> heard;         // one sample per output frame
  std::vector<int64_t> dropsRises;  // each rise of the dropped frames, as the status shows it
  int64_t originalsLost = 0;        // packets whose first send was lost and whose copy came
  int64_t bothLost = 0;             // packets neither of whose sends came

  PlayoutRun(WifiLink link, double seconds, int block = kBlock) {
    NodeReceiver receiver(NodeReceiver::Config{}, *buffer, status);
    NodePlayer::Config pc;
    pc.channels = 1;
    NodePlayer player(pc, *buffer, status, NodeClock());
    // What the link delivers, in delivery order: packet n leaves at its frames' host time, with
    // the copy of packet n − 24.
    const int64_t packets = int64_t(seconds * 1e6 / kPacketUs);
    std::multimap<double, std::pair<int64_t, bool>> arrivals;  // packet, and whether a copy
    std::vector<int> came(std::size_t(packets), 0);  // bit 0: the first send, bit 1: the copy
    for (int64_t n = 0; n < packets + kHealingDistance; ++n) {
      const double sentUs = kStartUs + double(n) * kPacketUs;
      for (int64_t seq : {n, n - kHealingDistance}) {
        if (seq < 0 || seq >= packets) continue;
        const WifiLink::Fate fate = link.offer(sentUs);
        for (int c = 0; c < fate.copies; ++c) arrivals.emplace(fate.deliverUs[c], std::pair{seq, seq != n});
        if (fate.copies > 0) came[std::size_t(seq)] |= seq == n ? 1 : 2;
      }
    }
    // (A missing run is counted when it ends: the last packet's is not.)
    for (int64_t seq = 0; seq + 1 < packets; ++seq) {
      originalsLost += came[std::size_t(seq)] == 2 ? 1 : 0;
      bothLost += came[std::size_t(seq)] == 0 ? 1 : 0;
    }
    std::vector<float> samples(kFrames);
    std::vector<uint8_t> bytes(NodeWire::kMaxPacketBytes);
    auto deliver = [&](int64_t seq, bool copy, double nowUs) {
      for (int f = 0; f < kFrames; ++f) samples[std::size_t(f)] = tone(seq * kFrames + f);
      NodeWire::AudioHeader h;
      h.sequence = uint32_t(seq);
      h.lanes = 1;
      h.restart = seq == 0 && !copy;  // a healing copy has its restart flag cleared
      h.timed = true;
      h.playoutUs = uint64_t(std::llround(kStartUs + double(seq) * kPacketUs + kMarginUs + kOutputLatencyUs));
      const auto len = NodeWire::writeAudioPacket(bytes, NodeWire::PacketKind::twk3, h, samples, nullptr);
      receiver.onAudio({bytes.data(), len}, nowUs);
    };
    auto next = arrivals.begin();
    std::vector<float> out(std::size_t(block), 0.0f);
    int64_t drops = 0;
    // Until the last packet has played.
    const double endUs = kStartUs + seconds * 1e6 + kMarginUs + 2 * block * 1e6 / 48000.0;
    for (double renderUs = kStartUs; renderUs < endUs; renderUs += block * 1e6 / 48000.0) {
      for (; next != arrivals.end() && next->first <= renderUs; ++next) deliver(next->second.first, next->second.second, next->first);
      const double heardUs = renderUs + kOutputLatencyUs;
      player.render(out.data(), block, uint64_t(heardUs * 1000.0), 1e9 / 48000.0);
      heard.insert(heard.end(), out.begin(), out.end());
      if (status.drops.load() != drops) dropsRises.push_back(status.drops.load() - drops);
      drops = status.drops.load();
    }
  }

  // The largest step between two heard samples from fromS on, in tone steps (a clean tone: 1).
  double largestStep(double fromS) const {
    float worst = 0;
    for (std::size_t i = std::size_t(fromS * 48000) + 1; i < heard.size(); ++i)
      worst = std::max(worst, std::fabs(heard[i] - heard[i - 1]));
    return worst / kToneStep;
  }
};

// A link with nothing but the losses of one profile: its bursts are the test's subject.
WifiLinkProfile lossesOnly(double lossMean, double burstUs) {
  WifiLinkProfile p;
  p.name = "losses";
  p.baseDelayUs = 2000;
  p.lossMean = lossMean;
  p.lossBurstUs = burstUs;
  return p;
}

}  // namespace

// Losses in bursts shorter than the healing distance (1 % in bursts of 2 ms, 3 % in bursts of
// 5 ms, 2 % in bursts of 20 ms): a packet whose first send was lost comes again 24 packets
// (30 ms) later, well before its frames are due, and is heard as if nothing was lost. The node
// conceals exactly the packets neither of whose sends came (two bursts 30 ms apart) and no frame
// a copy filled; no hole; no step beyond the tone's own at either end of what it conceals.
TEST(node_program_WifiPlayout, ABurstWithinTheHealingDistanceIsHeardAsNothing) {
  struct Case {
    double lossMean, burstUs;
    uint64_t seed;
  };
  for (const Case c : {Case{0.01, 2000, 1}, Case{0.01, 2000, 2}, Case{0.03, 5000, 3}, Case{0.02, 20'000, 5}}) {
    SCOPED_TRACE(testing::Message() << c.lossMean << " in bursts of " << c.burstUs << " us, seed " << c.seed);
    const PlayoutRun run(WifiLink(lossesOnly(c.lossMean, c.burstUs), c.seed, 0), 20);
    const PlayoutRun whole(WifiLink(lossesOnly(0, 1000), c.seed, 0), 20);
    EXPECT_GT(run.originalsLost, 100);
    // A copy that came while nothing later had is taken as it comes, not as a healing.
    EXPECT_GT(run.status.healed.load(), run.originalsLost * kFrames * 9 / 10);
    EXPECT_LE(run.status.healed.load(), run.originalsLost * kFrames);
    EXPECT_EQ(run.status.concealed.load() - run.status.healed.load(), run.bothLost * kFrames)
        << "frames concealed that a copy could have filled";
    EXPECT_EQ(run.status.drops.load(), 0);
    // Heard as the whole stream is, but around what neither send brought (a concealed packet,
    // the one that fades in after it, and the output's block around them).
    ASSERT_EQ(run.heard.size(), whole.heard.size());
    int64_t differ = 0;
    for (std::size_t i = 0; i < run.heard.size(); ++i) differ += std::fabs(run.heard[i] - whole.heard[i]) > 0.01f ? 1 : 0;
    EXPECT_LE(differ, (run.bothLost * 2 + 1) * kFrames + kBlock);
    EXPECT_LE(run.largestStep(1), kClickFree);
  }
}

// A stall of 300 ms (every 20 s, the first 5 s in), longer than the 75 ms margin: what the link
// held comes too late, and the node plays a hole of about the stall less the margin. The hole
// is concealed (the last packet faded out, the audio after it faded in: no step larger than the
// tone's own) and counted once, whole, as dropped frames when the audio comes back.
TEST(node_program_WifiPlayout, AHoleLongerThanTheMarginIsConcealedAndCountedOnce) {
  struct Case {
    double stallMs;
    int block;
  };
  // Blocks of 1024 frames (a device's period) span 17 packets: more than the player keeps at hand.
  for (const Case c : {Case{150, kBlock}, Case{300, kBlock}, Case{600, kBlock}, Case{300, 1024}}) {
    const double stallMs = c.stallMs;
    SCOPED_TRACE(testing::Message() << "stall " << stallMs << " ms, blocks of " << c.block);
    WifiLinkProfile p = lossesOnly(0, 1000);
    p.stallUs = stallMs * 1000;
    p.stallEveryUs = 20e6;
    const PlayoutRun run(WifiLink(p, 7, kStartUs + 5e6), 8, c.block);
    ASSERT_EQ(run.dropsRises.size(), 1u) << "one rise for one hole";
    // The frames due between the stall's start plus the margin and its end, give or take the
    // packets at its edges.
    const double expected = (stallMs * 1000 - kMarginUs) * 0.048;
    EXPECT_NEAR(double(run.dropsRises[0]), expected, 3 * kFrames + c.block);
    EXPECT_GE(run.dropsRises[0], NodePlayer::kHoleFrames);
    EXPECT_EQ(run.status.concealed.load(), 0);
    EXPECT_LE(run.largestStep(1), kClickFree);
  }
}

namespace {

// What the host sends in a run with one gap in it, delivered 2 ms after it leaves: packet k of
// the host's audio leaves at its frames' host time and is due the margin after it. The packets
// of the gap are not heard; how the host numbers what follows the gap is the case's subject.
enum class Gap {
  unnumbered,    // the host skipped them without a number (it could not time them)
  lost,          // they took their numbers and the link lost them all
  hostRestarted  // the host stopped, and started a new stream after the gap
};

struct GapRun {
  std::unique_ptr<DeadlineBuffer> buffer = std::make_unique<DeadlineBuffer>();
  NodeStatus status;
  std::vector<float> heard;
  std::vector<int64_t> dropsRises;

  GapRun(Gap gap, double beforeS, double gapS, double afterS, int block = kBlock) {
    NodeReceiver receiver(NodeReceiver::Config{}, *buffer, status);
    NodePlayer::Config pc;
    pc.channels = 1;
    NodePlayer player(pc, *buffer, status, NodeClock());
    const int64_t gapFrom = int64_t(beforeS * 1e6 / kPacketUs), gapTo = gapFrom + int64_t(gapS * 1e6 / kPacketUs);
    const int64_t packets = gapTo + int64_t(afterS * 1e6 / kPacketUs);
    std::vector<float> samples(kFrames);
    std::vector<uint8_t> bytes(NodeWire::kMaxPacketBytes);
    auto send = [&](int64_t k) {
      if (k >= gapFrom && k < gapTo) return;
      uint32_t seq = uint32_t(k);
      if (k >= gapTo && gap == Gap::unnumbered) seq = uint32_t(k - (gapTo - gapFrom));
      if (k >= gapTo && gap == Gap::hostRestarted) seq = uint32_t(k - gapTo);
      for (int f = 0; f < kFrames; ++f) samples[std::size_t(f)] = tone(k * kFrames + f);
      NodeWire::AudioHeader h;
      h.sequence = seq;
      h.lanes = 1;
      h.restart = k == 0 || (gap == Gap::hostRestarted && k == gapTo);
      h.timed = true;
      h.playoutUs = uint64_t(std::llround(kStartUs + double(k) * kPacketUs + kMarginUs + kOutputLatencyUs));
      const auto len = NodeWire::writeAudioPacket(bytes, NodeWire::PacketKind::twk3, h, samples, nullptr);
      receiver.onAudio({bytes.data(), len}, kStartUs + double(k) * kPacketUs + 2000);
    };
    std::vector<float> out(std::size_t(block), 0.0f);
    int64_t next = 0, drops = 0;
    const double blockUs = block * 1e6 / 48000.0;
    const double endUs = kStartUs + double(packets) * kPacketUs + kMarginUs + 2 * blockUs;
    for (double renderUs = kStartUs; renderUs < endUs; renderUs += blockUs) {
      for (; next < packets && kStartUs + double(next) * kPacketUs + 2000 <= renderUs; ++next) send(next);
      player.render(out.data(), block, uint64_t((renderUs + kOutputLatencyUs) * 1000.0), 1e9 / 48000.0);
      heard.insert(heard.end(), out.begin(), out.end());
      if (status.drops.load() != drops) dropsRises.push_back(status.drops.load() - drops);
      drops = status.drops.load();
    }
  }

  // Heard samples louder than a trace between two host times (µs after the start, as sent).
  int64_t soundingBetween(double fromUs, double toUs) const {
    int64_t n = 0;
    for (auto i = std::size_t((fromUs + kMarginUs) * 0.048); i < std::size_t((toUs + kMarginUs) * 0.048) && i < heard.size(); ++i)
      n += std::fabs(heard[i]) > 1e-3f ? 1 : 0;
    return n;
  }
};

}  // namespace

// A gap the host never announced as a stop is one delivery hole as long as the silence heard:
// whether the host skipped the gap's audio without numbering it (the clock fit could not time
// it), or the link lost every packet of it, and however long it lasts (longer than the buffer's
// ring, longer than seconds of idle output), it is counted once, at its length, when the audio
// comes again, and nothing from before the gap is played again after it. A host that stopped
// and began a new stream made no hole.
TEST(node_program_WifiPlayout, AGapTheHostNeverStoppedForIsOneHoleAtItsLength) {
  struct Case {
    Gap gap;
    double gapS;
    int block;
  };
  for (const Case c : {Case{Gap::unnumbered, 0.5, kBlock}, Case{Gap::unnumbered, 4, kBlock}, Case{Gap::unnumbered, 30, 1024},
                       Case{Gap::lost, 0.5, kBlock}, Case{Gap::lost, 4, 1024}, Case{Gap::hostRestarted, 4, kBlock}}) {
    SCOPED_TRACE(testing::Message() << "gap kind " << int(c.gap) << ", " << c.gapS << " s, blocks of " << c.block);
    const GapRun run(c.gap, 2, c.gapS, 1, c.block);
    if (c.gap == Gap::hostRestarted) {
      EXPECT_TRUE(run.dropsRises.empty()) << "a stop the host made is no hole";
    } else {
      ASSERT_EQ(run.dropsRises.size(), 1u) << "one rise for one hole";
      EXPECT_NEAR(double(run.dropsRises[0]), c.gapS * 48000, 3 * kFrames + c.block);
    }
    EXPECT_EQ(run.status.concealed.load(), 0);
    // Silent from the fade after the last packet before the gap until the first one after it.
    const double gapUs = 2e6, endUs = gapUs + c.gapS * 1e6;
    EXPECT_EQ(run.soundingBetween(gapUs + 10 * kPacketUs, endUs - 2 * kPacketUs), 0) << "audio from before the gap again";
    EXPECT_GT(run.soundingBetween(endUs + 4 * kPacketUs, endUs + 0.5e6), 0.45e6 * 0.048 * 0.9);
  }
}
