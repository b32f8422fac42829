// The node's output side, driven block by block on a simulated timeline: timed streams land
// every frame at its deadline although the node clock and the device run off the host clock;
// untimed streams settle at their fill; missing packets are concealed and counted; the render
// pass allocates nothing.
#include "support/AllocationProbeGuard.hpp"
#include "nodeprog/NodePlayer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "nodeprog/NodeReceiver.hpp"
#include "platform/AllocationProbe.hpp"

namespace {

constexpr double kRamp = 48000;
float ramp(int64_t frame) { return float(-0.9 + 1.8 * double(frame % int64_t(kRamp)) / kRamp); }
double unramp(float v) { return (double(v) + 0.9) / 1.8 * kRamp; }

// A sender on the host clock (48 kHz from host time 1 s) and a node whose clock and device
// differ from it; packets reach the node `leadUs` before they are due.
struct Sim {
  NodeClock clock;
  double devicePpm = 0;
  double playoutUs = 40000;
  double leadUs = 30000;
  bool timed = true;
  int blockFrames = 120;
  int channels = 1;            // the output's; the stream has one lane
  std::vector<uint32_t> skip;  // sequence numbers never delivered
  int64_t restartAt = -1;      // the sender restarts its stream (sequence 0, restart flag) here

  std::unique_ptr<DeadlineBuffer> buffer = std::make_unique<DeadlineBuffer>();
  NodeStatus status;
  std::unique_ptr<NodeReceiver> receiver;
  std::unique_ptr<NodePlayer> player;
  int64_t nextSeq = 0;
  int64_t block = 0;
  std::vector<float> out;
  std::vector<std::pair<double, float>> heard;  // host µs, sample
  uint64_t bits = 14695981039346656037ull;      // FNV-1a of every sample written, all channels

  static uint64_t fnv(uint64_t h, uint32_t word) {
    for (int i = 0; i < 4; ++i) h = (h ^ ((word >> (8 * i)) & 0xffu)) * 1099511628211ull;
    return h;
  }

  static constexpr double kStartUs = 1e6;
  double hostUsOf(int64_t frame) const { return kStartUs + double(frame) * 1e6 / 48000.0; }
  double nsPerFrame() const { return 1e9 / (48000.0 * (1 + devicePpm * 1e-6)); }

  void make() {
    receiver = std::make_unique<NodeReceiver>(NodeReceiver::Config{}, *buffer, status);
    NodePlayer::Config pc;
    pc.channels = channels;
    pc.fillTargetUs = playoutUs;
    player = std::make_unique<NodePlayer>(pc, *buffer, status, clock);
    out.assign(std::size_t(blockFrames) * std::size_t(channels), 0.0f);
  }

  void deliverUntil(double hostUs) {
    std::vector<float> frames(60);
    std::vector<uint8_t> bytes(NodeWire::kMaxPacketBytes);
    while (hostUsOf(nextSeq * 60) + playoutUs - leadUs <= hostUs) {
      const int64_t first = nextSeq * 60;
      for (int f = 0; f < 60; ++f) frames[std::size_t(f)] = ramp(first + f);
      NodeWire::AudioHeader h;
      const int64_t wireSeq = restartAt >= 0 && nextSeq >= restartAt ? nextSeq - restartAt : nextSeq;
      h.sequence = uint32_t(wireSeq);
      h.lanes = 1;
      h.restart = wireSeq == 0;
      h.timed = timed;
      // The deadline on the node clock of the host instant the frame is due.
      h.playoutUs = uint64_t(std::llround(clock.fromHostNs(uint64_t((hostUsOf(first) + playoutUs) * 1000.0))));
      if (std::find(skip.begin(), skip.end(), uint32_t(nextSeq)) == skip.end()) {
        const auto len = NodeWire::writeAudioPacket(bytes, NodeWire::PacketKind::twk3, h, frames, nullptr);
        receiver->onAudio({bytes.data(), len}, clock.fromHostNs(uint64_t(hostUs * 1000.0)));
      }
      ++nextSeq;
    }
  }

  // Plays blocks until host time reaches untilUs, recording what is heard when.
  void run(double untilUs) {
    for (;;) {
      const double heardNs = kStartUs * 1000.0 + double(block * blockFrames) * nsPerFrame();
      if (heardNs / 1000.0 > untilUs) return;
      deliverUntil(heardNs / 1000.0);
      player->render(out.data(), blockFrames, uint64_t(heardNs), nsPerFrame());
      for (int i = 0; i < blockFrames; ++i)
        heard.emplace_back((heardNs + i * nsPerFrame()) / 1000.0, out[std::size_t(i) * std::size_t(channels)]);
      for (float v : out) bits = fnv(bits, std::bit_cast<uint32_t>(v));
      ++block;
    }
  }

  // Worst |heard frame − due frame| in frames over heard samples after fromUs (away from the ramp's restart).
  double worstErrorFrames(double fromUs) const {
    double worst = 0;
    for (auto [t, v] : heard) {
      if (t < fromUs) continue;
      const double due = (t - kStartUs - playoutUs) * 0.048;
      const double got = unramp(v);
      const double dueMod = std::fmod(due, kRamp);
      if (got < 2 || got > kRamp - 2 || dueMod < 2 || dueMod > kRamp - 2) continue;
      double d = got - dueMod;
      if (d > kRamp / 2) d -= kRamp;
      if (d < -kRamp / 2) d += kRamp;
      worst = std::max(worst, std::fabs(d));
    }
    return worst;
  }
};

}  // namespace

TEST(node_program_Player, TimedStreamLandsOnItsDeadlines) {
  struct Case {
    double offsetUs, clockPpm, devicePpm;
  };
  for (Case c : {Case{0, 0, 0}, Case{5e6, 100, 0}, Case{-3e5, -250, 80}, Case{1e7, 40, -120}}) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offsetUs << " clock ppm " << c.clockPpm << " device ppm " << c.devicePpm);
    Sim sim;
    sim.clock = NodeClock(c.offsetUs, c.clockPpm);
    sim.devicePpm = c.devicePpm;
    sim.make();
    sim.run(Sim::kStartUs + 6e6);
    // Within a hundredth of a frame (0.2 µs) once settled.
    EXPECT_LT(sim.worstErrorFrames(Sim::kStartUs + 3e6), 0.01);
    EXPECT_EQ(sim.status.mode.load(), 2);
    EXPECT_LE(std::llabs(sim.status.derrUs.load()), 1);
    EXPECT_EQ(sim.status.underruns.load(), 0);
    EXPECT_EQ(sim.status.concealed.load(), 0);
    EXPECT_EQ(sim.status.slams.load(), 0);
    EXPECT_NEAR(double(sim.status.fillMs.load()), 30.0, 3.0);
  }
}

TEST(node_program_Player, DerrTellsHowLateTheOutputIs) {
  // Deadlines move 3 ms later at once: the output slews there (no jump: 3 ms is below the
  // slam threshold), and while it does, derr_us reports the shrinking lateness.
  Sim sim;
  sim.make();
  sim.run(Sim::kStartUs + 2e6);
  sim.playoutUs += 3000;
  sim.run(Sim::kStartUs + 2.05e6);
  EXPECT_LT(sim.status.derrUs.load(), -1000);  // it plays early: deadlines are now later
  EXPECT_EQ(sim.status.mode.load(), 1);
  sim.run(Sim::kStartUs + 6e6);
  EXPECT_LE(std::llabs(sim.status.derrUs.load()), 1);
  EXPECT_EQ(sim.status.mode.load(), 2);
  EXPECT_EQ(sim.status.slams.load(), 0);
}

TEST(node_program_Player, RestartedStreamIsPlayedAtItsDeadlinesAgain) {
  Sim sim;
  sim.clock = NodeClock(2e6, -60);
  sim.restartAt = 2000;  // 2.5 s in
  sim.make();
  sim.run(Sim::kStartUs + 6e6);
  EXPECT_EQ(sim.status.resets.load(), 2);
  EXPECT_LT(sim.worstErrorFrames(Sim::kStartUs + 3.5e6), 0.01);
  EXPECT_EQ(sim.status.mode.load(), 2);
}

TEST(node_program_Player, UntimedStreamPlaysByItsFill) {
  Sim sim;
  sim.timed = false;
  sim.make();
  sim.run(Sim::kStartUs + 4e6);
  EXPECT_EQ(sim.status.mode.load(), 1);
  EXPECT_NEAR(double(sim.status.fillMs.load()), 40.0, 3.0);
  EXPECT_EQ(sim.status.underruns.load(), 0);
  // Continuous: every heard sample one frame after the previous.
  int jumps = 0;
  for (std::size_t i = sim.heard.size() / 2 + 1; i < sim.heard.size(); ++i) {
    const double d = unramp(sim.heard[i].second) - unramp(sim.heard[i - 1].second);
    if (std::fabs(d - 1) > 0.01 && std::fabs(d) < kRamp / 2) ++jumps;
  }
  EXPECT_EQ(jumps, 0);
}

TEST(node_program_Player, MissingPacketsAreConcealedAndCounted) {
  Sim sim;
  sim.skip = {1000, 1001, 2000};
  sim.make();
  sim.run(Sim::kStartUs + 4e6);
  EXPECT_EQ(sim.status.concealed.load(), 3 * 60);
  EXPECT_EQ(sim.status.healed.load(), 0);
  // The concealed stretch fades the last packet: quieter than the ramp there, never louder.
  // Frame 28 of packet 1001 (the second concealed packet) is heard at its deadline.
  const double t = Sim::kStartUs + sim.playoutUs + (1001 * 60 + 28) * 1e6 / 48000.0;
  auto nearest = std::min_element(sim.heard.begin(), sim.heard.end(), [t](const auto& a, const auto& b) {
    return std::fabs(a.first - t) < std::fabs(b.first - t);
  });
  ASSERT_LT(std::fabs(nearest->first - t), 21.0);
  EXPECT_LT(std::fabs(nearest->second), 0.5f * std::fabs(ramp(1001 * 60 + 28)));
}

// A run of missing packets while later ones are held: the concealment fades out over a few
// packets, and the output's silence after it counts as an underrun (the output had nothing to
// play); a loss the concealment rides out does not.
TEST(node_program_Player, ASilenceLongerThanTheConcealmentCountsAsAnUnderrun) {
  for (const auto& [skip, silent] : {std::pair{std::vector<uint32_t>{1000, 1001}, false},
                                     std::pair{std::vector<uint32_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008,
                                                                     1009, 1010, 1011, 1012, 1013, 1014, 1015},
                                               true}}) {
    SCOPED_TRACE(skip.size());
    Sim sim;
    sim.skip = skip;
    sim.make();
    sim.run(Sim::kStartUs + 3e6);
    EXPECT_EQ(sim.status.underruns.load() > 0, silent);
  }
}

TEST(node_program_Player, WritesTheSameBitsForTheSameStream) {
  // The samples the player writes for fixed streams, hashed, with the counters they move: a
  // change to the resampling, the steering or the concealment shows here, and a change meant
  // to leave the output alone (a faster read of the buffer) must leave these as they are.
  // IEEE arithmetic without contraction: x86-64 and arm64 give the same bits. The cases with lost
  // packets changed when a concealment began playing the last packet backwards and the packet
  // after it began fading in over it (no step at either end), and when missing frames began
  // counting once their run ends; the case with blocks of 512 frames again when a block that
  // spans more packets than the player keeps at hand stopped counting its first ones twice. The
  // timed cases changed when deadlines stepping later stopped sending the output back over audio
  // it had played: both steps below now glide (the 9 ms one used to jump back, the 3 ms one to
  // steer at 2000 ppm).
  struct Case {
    const char* name;
    double offsetUs, clockPpm, devicePpm;
    bool timed;
    int channels, blockFrames;
    std::vector<uint32_t> skip;
    int64_t restartAt;
    uint64_t bits;
  };
  const Case cases[] = {
      {"skewed clock and device", 5e6, 100, -40, true, 1, 120, {}, -1, 0x8466d511cb8f8bc4ull},
      {"lost packets, restart", -3e5, -250, 80, true, 1, 512, {700, 701, 702, 1500}, 1800, 0x31a24ff268e4a3efull},
      {"two output channels", 1e7, 40, 0, true, 2, 128, {900}, -1, 0x6458fab8a2968915ull},
      {"untimed", 0, 0, 60, false, 1, 120, {400}, -1, 0xecd630decc36bcf3ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    sim.clock = NodeClock(c.offsetUs, c.clockPpm);
    sim.devicePpm = c.devicePpm;
    sim.timed = c.timed;
    sim.channels = c.channels;
    sim.blockFrames = c.blockFrames;
    sim.skip = c.skip;
    sim.restartAt = c.restartAt;
    sim.make();
    sim.run(Sim::kStartUs + 1.5e6);
    sim.playoutUs += 3000;  // the deadlines step later: the output glides
    sim.run(Sim::kStartUs + 2.5e6);
    sim.playoutUs += 9000;  // and again, further
    sim.run(Sim::kStartUs + 3.5e6);
    uint64_t h = sim.bits;
    for (int64_t v : {sim.status.concealed.load(), sim.status.healed.load(), sim.status.slams.load(),
                      sim.status.drops.load(), sim.status.underruns.load(), sim.status.derrUs.load(),
                      sim.status.fillMs.load(), int64_t(sim.status.mode.load())})
      h = Sim::fnv(Sim::fnv(h, uint32_t(uint64_t(v))), uint32_t(uint64_t(v) >> 32));
    EXPECT_EQ(h, c.bits);
  }
}

TEST(node_program_Player, RenderAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  Sim sim;
  sim.clock = NodeClock(1e6, 100);
  sim.skip = {500};
  sim.make();
  sim.heard.reserve(48000 * 4);
  sim.run(Sim::kStartUs + 1e6);
  // Deliver ahead so that the measured loop only renders.
  sim.deliverUntil(Sim::kStartUs + 3e6);
  std::vector<float> out(120);
  const double ns = sim.nsPerFrame();
  const uint64_t before = AllocationProbe::threadCount();
  for (int64_t b = sim.block; b < sim.block + 400; ++b)
    sim.player->render(out.data(), 120, uint64_t(Sim::kStartUs * 1000.0 + double(b * 120) * ns), ns);
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
}
