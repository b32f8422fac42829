// Node clock fit: gating, drift, jumps, re-basing, lock and the burst against a loopback node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nodes/LoopbackTimeResponder.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/ClockFitSim.hpp"

namespace {

// A simulated node: its clock is host × (1 + drift) + offset; the path takes rtt µs in all,
// half each way, and the node turns the request round in 50 µs.
struct SimNode {
  double offsetUs = 2'000'000;
  double drift = 0;
  double node(double host) const { return host * (1 + drift) + offsetUs; }
  // Offers a round trip sent at host time t0.
  bool exchange(NodeClockFit& fit, double t0, double rtt, double playout = 40000) const {
    return exchangeLegs(fit, t0, rtt / 2, rtt / 2, playout);
  }
  // The same with the request's leg taking outUs and the reply's backUs.
  bool exchangeLegs(NodeClockFit& fit, double t0, double outUs, double backUs, double playout = 40000) const {
    const double recv = node(t0 + outUs);
    const double send = recv + 50;
    const double t3 = t0 + outUs + backUs + 50 / (1 + drift);
    return fit.ingest(t0, t3, recv, send, playout);
  }
};

constexpr double kSecondUs = 1'000'000;
constexpr double kStart = 1000 * kSecondUs;

}  // namespace

TEST(node_clock, ConstantOffsetIsPredictedOnceFourSamplesExist) {
  SimNode n;
  NodeClockFit fit;
  EXPECT_FALSE(fit.predictOffset(kStart));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(n.exchange(fit, kStart + i * 100'000, 1000));
  auto p = fit.predictOffset(kStart + 500'000);
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p, n.offsetUs, 1.0);
  EXPECT_EQ(fit.playoutUs(), 40000);
  EXPECT_EQ(fit.rttFloorUs(), 1000);
}

TEST(node_clock, FewSamplesPredictTheirMean) {
  NodeClockFit fit;
  // Round trips of 1000 µs with offsets 10, 40 and 70 µs.
  ASSERT_TRUE(fit.ingest(100, 1100, 100 + 500 + 10, 100 + 500 + 10, 0));
  EXPECT_DOUBLE_EQ(*fit.predictOffset(0), 10);
  ASSERT_TRUE(fit.ingest(2000, 3000, 2000 + 500 + 40, 2000 + 500 + 40, 0));
  ASSERT_TRUE(fit.ingest(4000, 5000, 4000 + 500 + 70, 4000 + 500 + 70, 0));
  EXPECT_DOUBLE_EQ(*fit.predictOffset(1e12), 40);
}

TEST(node_clock, SlopeOnceSamplesSpanMoreThanOneAndAHalfSeconds) {
  NodeClockFit fit;
  // Offsets rising 30 µs per second, host times half a second apart: 1.5 s holds four samples.
  for (int i = 0; i <= 3; ++i) {
    const double t0 = i * kSecondUs / 2;
    ASSERT_TRUE(fit.ingest(t0, t0 + 1000, t0 + 500 + 15.0 * i, t0 + 500 + 15.0 * i, 0));
  }
  EXPECT_DOUBLE_EQ(*fit.predictOffset(0), *fit.predictOffset(100 * kSecondUs));  // 1.5 s is not more: flat
  const double t0 = 4 * kSecondUs / 2;
  ASSERT_TRUE(fit.ingest(t0, t0 + 1000, t0 + 500 + 60, t0 + 500 + 60, 0));
  // Within 0.01 µs: the rate's prior (kRatePriorPpm) takes a few thousandths of a µs a second
  // off a rate these few samples set.
  EXPECT_NEAR(*fit.predictOffset(3 * kSecondUs + 500), 90, 0.01);
}

TEST(node_clock, DriftIsFollowedAndLimited) {
  struct Case { double ppm, expectedSlope; };
  for (const Case c : {Case{30, 30e-6}, Case{-30, -30e-6}, Case{500, 3e-4}, Case{-500, -3e-4}}) {
    SimNode n;
    n.drift = c.ppm * 1e-6;
    NodeClockFit fit;
    for (int i = 0; i <= 20; ++i) ASSERT_TRUE(n.exchange(fit, kStart + i * kSecondUs, 1000)) << c.ppm << " " << i;
    auto line = fit.coeffs();
    ASSERT_TRUE(line);
    EXPECT_NEAR(line->b, c.expectedSlope, 1e-8) << c.ppm;
    if (std::fabs(c.ppm) < 300) {
      const double at = kStart + 21 * kSecondUs;
      EXPECT_NEAR(*fit.predictOffset(at), n.node(at) - at, 5.0) << c.ppm;
    }
  }
}

TEST(node_clock, QueuedReplyIsRejectedAndCounted) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 6; ++i) n.exchange(fit, kStart + i * kSecondUs, 1000);
  EXPECT_FALSE(n.exchange(fit, kStart + 6 * kSecondUs, 10'000));
  EXPECT_EQ(fit.rejected(), 1);
  EXPECT_EQ(fit.rejectStreak(), 1);
  EXPECT_EQ(fit.samples().size(), 6u);
  EXPECT_TRUE(n.exchange(fit, kStart + 7 * kSecondUs, 3900));  // within the 3 ms window
  EXPECT_EQ(fit.rejectStreak(), 0);
  EXPECT_EQ(fit.rejected(), 1);
}

TEST(node_clock, ImpossibleRepliesAreIgnoredWithoutCounting) {
  NodeClockFit fit;
  EXPECT_FALSE(fit.ingest(100, 100, 10, 20, 0));          // t3 = t0
  EXPECT_FALSE(fit.ingest(100, 50, 10, 20, 0));           // t3 before t0
  EXPECT_FALSE(fit.ingest(100, 2000, 30, 20, 0));         // send before recv
  EXPECT_FALSE(fit.ingest(100, 1000, 0, 1000, 0));        // negative rtt
  EXPECT_FALSE(fit.ingest(0, 500'100, 10, 10 + 100, 0));  // rtt of 500 ms
  EXPECT_EQ(fit.rejected(), 0);
  EXPECT_TRUE(fit.samples().empty());
  EXPECT_EQ(fit.rttFloorUs(), std::numeric_limits<double>::max());
}

TEST(node_clock, PlayoutDelayIsTakenEvenFromARejectedReply) {
  SimNode n;
  NodeClockFit fit;
  n.exchange(fit, kStart, 1000, 40000);
  EXPECT_FALSE(n.exchange(fit, kStart + kSecondUs, 20'000, 55000));
  EXPECT_EQ(fit.playoutUs(), 55000);
  n.exchange(fit, kStart + 2 * kSecondUs, 1000, 0);  // 0 reports none
  EXPECT_EQ(fit.playoutUs(), 55000);
}

// The path gets 20 ms slower for good: fifteen rejections re-base the floor on it. The old path's
// samples go (on the new path each would read as queued), and the line they gave answers until
// eight samples of the new path stand on their own.
TEST(node_clock, PathChangeRebasesTheFloorOnTheFifteenthRejection) {
  SimNode n;
  n.drift = 30e-6;
  NodeClockFit fit;
  for (int i = 0; i < 10; ++i) n.exchange(fit, kStart + i * kSecondUs, 1000);
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(n.exchange(fit, kStart + (10 + i) * kSecondUs, 21'000));
  EXPECT_EQ(fit.rejectStreak(), 14);
  EXPECT_NEAR(fit.rttFloorUs(), 1000, 0.01);
  EXPECT_FALSE(n.exchange(fit, kStart + 24 * kSecondUs, 21'000));  // the fifteenth re-bases
  EXPECT_NEAR(fit.rttFloorUs(), 21'000, 0.01);
  EXPECT_EQ(fit.rejectStreak(), 0);
  EXPECT_EQ(fit.rejected(), 15);
  EXPECT_EQ(fit.samples().size(), 0u);
  EXPECT_TRUE(fit.relocking());
  for (int i = 25; i < 25 + NodeClockFit::kMinLockedSamples; ++i) {
    const double t = kStart + i * kSecondUs;
    ASSERT_TRUE(fit.locked(t)) << i;
    EXPECT_NEAR(*fit.predictOffset(t), n.node(t) - t, 1.0) << i;
    EXPECT_TRUE(n.exchange(fit, t, 21'000));
  }
  EXPECT_FALSE(fit.relocking());
  EXPECT_EQ(fit.samples().size(), std::size_t(NodeClockFit::kMinLockedSamples));
}

TEST(node_clock, ScatteredStreakRebasesOnlyAfterOneHundredTwenty) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 8; ++i) n.exchange(fit, kStart + i * 100'000, 1000);
  // Fifteen distinct round trips 4 ms apart, repeated: no window of 15 has 5 close ones.
  for (int i = 0; i < 119; ++i) {
    EXPECT_FALSE(n.exchange(fit, kStart + kSecondUs + i * 100'000, 10'000 + (i % 15) * 4000));
  }
  EXPECT_EQ(fit.rejectStreak(), 119);
  EXPECT_EQ(fit.rttFloorUs(), 1000);
  EXPECT_FALSE(n.exchange(fit, kStart + 20 * kSecondUs, 10'000 + (119 % 15) * 4000));
  EXPECT_EQ(fit.rttFloorUs(), 10'000);
  EXPECT_EQ(fit.rejectStreak(), 0);
  EXPECT_TRUE(n.exchange(fit, kStart + 21 * kSecondUs, 10'000));
}

TEST(node_clock, NewFloorDropsSlowerSamples) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 5; ++i) n.exchange(fit, kStart + i * kSecondUs, 5000);
  n.exchange(fit, kStart + 5 * kSecondUs, 7000);
  EXPECT_EQ(fit.samples().size(), 6u);
  EXPECT_TRUE(n.exchange(fit, kStart + 6 * kSecondUs, 3000));  // new floor 3000: keep ≤ 6000
  EXPECT_EQ(fit.samples().size(), 6u);
  EXPECT_EQ(fit.rttFloorUs(), 3000);
  EXPECT_TRUE(n.exchange(fit, kStart + 7 * kSecondUs, 1000));  // new floor 1000: keep ≤ 4000
  EXPECT_EQ(fit.samples().size(), 2u);
}

// A locked fit on a link whose round trips all took 6 ms meets two 4 ms quicker than its floor
// that agree: the new floor drops every sample the lock rested on. The line it had keeps answering, locked and
// no looser than the two quick ones' disagreement, while the fit relocks near the new floor (the
// slower round trips are rejected until the floor re-bases on them); the prediction follows the
// node's 40 ppm drift throughout and the fit stands on its own once it holds eight samples again.
TEST(node_clock, ANewFloorKeepsTheLineUntilTheFitRelocks) {
  SimNode n;
  n.drift = 40e-6;
  NodeClockFit fit;
  XorShift noise(7);
  double t = kStart;
  for (int i = 0; i < 20; ++i, t += kSecondUs) n.exchange(fit, t, 6000 + 20 * noise.bipolarDouble());
  ASSERT_TRUE(fit.locked(t));
  const double floorBefore = fit.rttFloorUs();
  const double spreadBefore = *fit.uncertaintyUs(t);
  EXPECT_FALSE(n.exchange(fit, t, floorBefore - 4000));  // held until a second agrees
  EXPECT_FALSE(fit.relocking());
  t += kSecondUs;
  EXPECT_TRUE(n.exchange(fit, t, floorBefore - 4010));
  EXPECT_LT(fit.samples().size(), std::size_t(NodeClockFit::kMinLockedSamples));
  EXPECT_TRUE(fit.relocking());
  // The two agree with the line: it stays, no looser than before.
  EXPECT_LE(*fit.uncertaintyUs(t), spreadBefore + 10);
  int steps = 0;
  for (t += kSecondUs; fit.relocking() && steps < 60; t += kSecondUs, ++steps) {
    ASSERT_TRUE(fit.locked(t)) << "unlocked " << steps << " s after the new floor";
    ASSERT_NEAR(*fit.predictOffset(t), n.node(t) - t, 5.0) << steps << " s after the new floor";
    n.exchange(fit, t, 6000 + 20 * noise.bipolarDouble());
  }
  EXPECT_FALSE(fit.relocking()) << "never relocked";
  EXPECT_TRUE(fit.locked(t));
  // Relocked on two round trips 4 ms quicker than the six beside them, the line knows it rests on
  // samples that spread by milliseconds (their floor's spread is in each one's noise), and says so.
  EXPECT_NEAR(*fit.predictOffset(t), n.node(t) - t, 3 * *fit.uncertaintyUs(t));
  // A clock jump while relocking is not bridged: the old line is wrong by the jump.
  NodeClockFit jumped = fit;
  for (int i = 0; i < 20; ++i, t += kSecondUs) n.exchange(jumped, t, 6000);
  n.exchange(jumped, t, 1000);
  n.exchange(jumped, t += kSecondUs, 1000);
  ASSERT_TRUE(jumped.relocking());
  n.offsetUs += 300'000;
  n.exchange(jumped, t + kSecondUs, 1000);
  EXPECT_FALSE(jumped.relocking());
  EXPECT_FALSE(jumped.locked(t + kSecondUs));
}

// A locked fit on a 13 ms path meets round trips far quicker than its floor. A lone one moves
// nothing: one that went out on the slow path and came back on a quick one (a path 5 ms slower
// each way changing back) reads the offset 2.5 ms off, and taken as the new floor it moved the
// line by as much. Two that agree set the new floor at once, and the line moves onto them where
// the slower path had read it off (its legs uneven). Each case: the old path's legs (µs out,
// back), the legs of the round trips after it, one a second, the prediction's error after each
// (µs, within 2) and the floor they end on.
TEST(node_clock, AQuickRoundTripMovesTheLineOnlyWhenASecondAgrees) {
  using Legs = std::pair<double, double>;
  struct Case {
    const char* name;
    Legs old;
    std::vector<Legs> legs;
    std::vector<double> errorsUs;
    double floorUs;
  };
  const Case cases[] = {
      {"a lone quick round trip, then the old path", {6500, 6500}, {{1500, 1500}, {6500, 6500}, {6500, 6500}},
       {0, 0, 0}, 13'000},
      {"the path changes back with one round trip across it", {6500, 6500},
       {{6500, 1500}, {1500, 1500}, {1500, 1500}, {1500, 1500}}, {0, 0, 0, 0}, 3000},
      {"a lone one across, then the old path", {6500, 6500}, {{6500, 1500}, {6500, 6500}, {6500, 6500}}, {0, 0, 0},
       13'000},
      {"the old path's legs uneven, then a quick path", {7000, 6000}, {{1500, 1500}, {1500, 1500}, {1500, 1500}},
       {500, 0, 0}, 3000},
  };
  for (const Case& c : cases) {
    SimNode n;
    n.drift = 50e-6;
    NodeClockFit fit;
    double t = kStart;
    for (int i = 0; i < 20; ++i, t += kSecondUs) n.exchangeLegs(fit, t, c.old.first, c.old.second);
    ASSERT_TRUE(fit.locked(t)) << c.name;
    for (std::size_t i = 0; i < c.legs.size(); ++i) {
      n.exchangeLegs(fit, t, c.legs[i].first, c.legs[i].second);
      t += kSecondUs;
      ASSERT_TRUE(fit.locked(t)) << c.name;
      EXPECT_NEAR(*fit.predictOffset(t) - (n.node(t) - t), c.errorsUs[i], 2.0) << c.name << ", round trip " << i;
      EXPECT_LE(*fit.uncertaintyUs(t), 20) << c.name << ", round trip " << i;
    }
    EXPECT_NEAR(fit.rttFloorUs(), c.floorUs, 60) << c.name;
  }
}

TEST(node_clock, ClockJumpEmptiesTheHistory) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 10; ++i) n.exchange(fit, kStart + i * kSecondUs, 1000);
  n.offsetUs += 300'000;  // the node rebooted
  EXPECT_TRUE(n.exchange(fit, kStart + 10 * kSecondUs, 1000));
  ASSERT_EQ(fit.samples().size(), 1u);
  EXPECT_NEAR(*fit.predictOffset(kStart + 10 * kSecondUs), n.offsetUs, 1.0);
  // 0.19 s is not a jump.
  NodeClockFit other;
  SimNode m;
  for (int i = 0; i < 10; ++i) m.exchange(other, kStart + i * kSecondUs, 1000);
  m.offsetUs += 190'000;
  m.exchange(other, kStart + 10 * kSecondUs, 1000);
  EXPECT_EQ(other.samples().size(), 11u);
}

TEST(node_clock, LockNeedsEightFreshSamples) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 7; ++i) n.exchange(fit, kStart + i * kSecondUs, 1000);
  const double now = kStart + 7 * kSecondUs;
  EXPECT_FALSE(fit.coeffs());
  EXPECT_FALSE(fit.locked(now));
  n.exchange(fit, now, 1000);
  EXPECT_TRUE(fit.coeffs());
  EXPECT_TRUE(fit.locked(now + 1000));
  // 30 s after the last acceptance the lock is gone.
  EXPECT_TRUE(fit.locked(fit.lastAcceptUs() + 29 * kSecondUs));
  EXPECT_FALSE(fit.locked(fit.lastAcceptUs() + 30 * kSecondUs));
}

// Eight samples of a quick opening within a second: no lock until they span enough for a rate (a
// line without one drifts at the node's skew until the next sample).
TEST(node_clock, LockNeedsSamplesThatSpanARate) {
  SimNode n;
  n.drift = 100e-6;
  NodeClockFit fit;
  for (int i = 0; i < 10; ++i) n.exchange(fit, kStart + i * 0.125 * kSecondUs, 1000);
  EXPECT_TRUE(fit.coeffs());
  EXPECT_FALSE(fit.locked(kStart + 1.2 * kSecondUs));
  n.exchange(fit, kStart + 1.6 * kSecondUs, 1000);
  ASSERT_TRUE(fit.locked(kStart + 1.6 * kSecondUs + 1000));
  EXPECT_NEAR(fit.coeffs()->b, n.drift, 1e-6);
}

TEST(node_clock, LockNeedsFourSamplesYoungerThanAMinute) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 10; ++i) n.exchange(fit, kStart + i * kSecondUs, 1000);  // old
  for (int i = 0; i < 3; ++i) n.exchange(fit, kStart + (100 + i) * kSecondUs, 1000);
  EXPECT_FALSE(fit.locked(kStart + 103 * kSecondUs));
  n.exchange(fit, kStart + 103 * kSecondUs, 1000);
  EXPECT_TRUE(fit.locked(kStart + 103 * kSecondUs + 1));
}

TEST(node_clock, KeepsAtMostSixtyFourSamples) {
  SimNode n;
  NodeClockFit fit;
  for (int i = 0; i < 70; ++i) n.exchange(fit, kStart + i * kSecondUs, 1000);
  ASSERT_EQ(fit.samples().size(), 64u);
  EXPECT_EQ(fit.samples()[0].hostUs, kStart + 6 * kSecondUs + 500);
}

// Two nodes whose clocks run 200 ppm apart, told when to hear a frame 210 ms (zone lag and
// playout delay) after its host time: both hear it at that host instant. Reading the offset at the
// frame's own host time would have the fast one hear it 42 µs early.
TEST(node_clock, NodesOnSkewedClocksHearAFrameAtTheSameHostInstant) {
  constexpr double kDelayUs = 210'000;
  for (double ppm : {-100.0, 0.0, 100.0}) {
    SimNode n;
    n.drift = ppm * 1e-6;
    NodeClockFit fit;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(n.exchange(fit, kStart + i * kSecondUs, 1000));
    const double frameHostUs = kStart + 10.5 * kSecondUs;
    const auto nodeUs = fit.nodeTimeToHear(frameHostUs, kDelayUs);
    ASSERT_TRUE(nodeUs);
    const double heardHostUs = (*nodeUs - n.offsetUs) / (1 + n.drift);
    EXPECT_NEAR(heardHostUs, frameHostUs + kDelayUs, 1.0) << ppm;
  }
  EXPECT_FALSE(NodeClockFit().nodeTimeToHear(kStart, kDelayUs));
}

// A node whose crystal runs ppm fast against the host's and may change its rate mid-run, asked
// the way a stream asks it (clock_sim). Each leg of a round trip takes the loopback floor plus a
// few µs of one-sided scheduling delay; one round trip in twenty queues up to 2.5 ms on one leg
// only (inside the floor gate's window), which pushes its offset by up to 1.25 ms. Every 100 ms
// the fit's prediction is held against the node's true offset.
namespace {

using clock_sim::percentile;
using clock_sim::Spread;

struct SkewRun {
  double ppm = 100;
  double stepPpm = 0;          // rate change at stepAtS
  double stepAtS = 60.3;
  double seconds = 120;
  // > 0: the request leg also waits a random time of this mean (exponentially distributed, as
  // a loaded sender's queue or scheduler delay is) and the reply leg one of 2 µs mean.
  double queueMeanUs = 0;
  // > 0: the reply leaves its node a random time of this mean (exponentially distributed) later
  // than the send time it carries says, as a node thread held off the processor between its
  // clock read and its send does; the request leg does not queue.
  double replyLateMeanUs = 0;
  // The node's stamps of the round trips asked from glitchAtS on, glitchCount of them, read
  // glitchUs late (a node thread held off the processor between the datagram and its clock).
  double glitchAtS = -1;
  int glitchCount = 0;
  double glitchUs = 0;
  // From moveAtS on, the node's clock reads moveUs later than it did (its offset moved, its rate
  // did not).
  double moveAtS = -1;
  double moveUs = 0;
  // > 0: the node answers up to this long after the request came (uniformly), timing the wait on
  // its own clock, as a node whose receive loop wakes on a tick does.
  double turnaroundMaxUs = 0;

  clock_sim::Run sim() const {
    clock_sim::Run r;
    r.clock.ppm = ppm;
    r.clock.stepPpm = stepPpm;
    r.clock.stepAtS = stepAtS;
    r.clock.moveAtS = moveAtS;
    r.clock.moveUs = moveUs;
    r.seconds = seconds;
    r.path = [o = *this, glitches = 0](double s, double t0, const clock_sim::TrueClock& clock,
                                       XorShift& noise) mutable -> std::optional<clock_sim::RoundTrip> {
      auto uniform = [&] { return 0.5 * (noise.bipolarDouble() + 1.0); };
      auto leg = [&] { return 40.0 + 4.0 * uniform() * uniform(); };
      auto queue = [&](double mean) { return mean > 0 ? -mean * std::log(1.0 - uniform()) : 0.0; };
      double up = leg(), down = leg();
      if (o.queueMeanUs > 0) {
        up += queue(o.queueMeanUs);
        down += queue(2);
      } else if (o.replyLateMeanUs > 0) {
        down += queue(o.replyLateMeanUs);
      } else if (uniform() < 0.05) {
        (uniform() < 0.5 ? up : down) += 2500 * uniform();
      }
      double recv = clock.node(t0 + up);
      if (o.glitchAtS >= 0 && s >= o.glitchAtS && glitches < o.glitchCount) {
        recv += o.glitchUs;
        glitches += 1;
      }
      const double turnaround = 30 + (o.turnaroundMaxUs > 0 ? o.turnaroundMaxUs * uniform() : 0.0);
      return clock_sim::RoundTrip{t0 + up + turnaround + down, recv, recv + turnaround * (1 + clock.rateAt(s))};
    };
    return r;
  }
  std::vector<clock_sim::Error> run(uint64_t seed) const { return sim().errors(seed); }
};

Spread spreadOf(const SkewRun& r, uint64_t seeds, double settleS) { return clock_sim::spreadOf(r.sim(), seeds, settleS); }

}  // namespace

// From 3 s after the start the fitted offset is within 2 µs (p99) of the node's, whatever the
// skew: the rate is carried from the start, not only once a long history exists. A step of
// 50 ppm cannot be seen before the round trips after it show it; the fit takes it within a few
// seconds, without swinging past the true offset, and holds 2 µs again from 4 s after it.
TEST(node_clock, FollowsASkewStep) {
  constexpr double kSettleS = 3, kRecoverS = 4, kGoalUs = 2;
  struct Case { double ppm, stepPpm; };
  for (const Case c : {Case{100, 0}, Case{-100, 0}, Case{200, 0}, Case{-200, 0}, Case{100, 50}, Case{-200, -50},
                       Case{0, 50}}) {
    SkewRun r;
    r.ppm = c.ppm;
    r.stepPpm = c.stepPpm;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      const auto errors = r.run(seed);
      std::vector<double> held;
      double against = 0;  // the largest error of the wrong sign while the step is taken
      for (const auto& e : errors) {
        const bool recovering = c.stepPpm != 0 && e.atS >= r.stepAtS && e.atS < r.stepAtS + kRecoverS;
        if (recovering) against = std::max(against, c.stepPpm > 0 ? e.us : -e.us);
        else if (e.atS >= kSettleS) held.push_back(std::fabs(e.us));
      }
      const std::string name = std::to_string(c.ppm) + " ppm, step " + std::to_string(c.stepPpm) + ", seed " +
                               std::to_string(seed);
      EXPECT_LE(percentile(held, 0.99), kGoalUs) << name;
      EXPECT_LE(percentile(held, 1.0), 4 * kGoalUs) << name;
      EXPECT_LE(against, 2 * kGoalUs) << name;  // the noise of the new line, no swing past
    }
  }
}

// The burst over real loopback sockets.

namespace {
double hostNowUs() { return double(HostClock::now()) / 1000.0; }
}  // namespace

TEST(node_clock_burst, EightSamplesFromAnAnsweringNode) {
  LoopbackTimeResponder::Config cfg;
  cfg.offsetUs = 7'000'000'000.0;
  cfg.delayUs = 1000;
  LoopbackTimeResponder node(cfg);
  auto sock = UdpSocket::open();
  ASSERT_TRUE(sock);
  auto fit = NodeClockFit::burst(sock->fd(), node.address().toSockaddr(), 8, nullptr);
  ASSERT_TRUE(fit);
  // Eight round trips were made and answered. On a quiet machine all eight become samples; a
  // busy one may delay a reply past the floor gate, which then rightly drops it, so the count
  // of samples is not asserted here (the gate has its own tests above).
  EXPECT_EQ(node.replies(), 8);
  EXPECT_GE(fit->samples().size() + std::size_t(fit->rejected()), 3u);
  EXPECT_LE(fit->samples().size(), 8u);
  EXPECT_NEAR(*fit->predictOffset(hostNowUs()), cfg.offsetUs, 5000);
  EXPECT_EQ(fit->playoutUs(), 40000);
}

TEST(node_clock_burst, SessionExchangeTakesOnlySealedReplies) {
  std::vector<uint8_t> keyBytes(32, 0x77), hostBytes(32, 0x78);
  const auto session = NodeSession::keysFrom(keyBytes, hostBytes, NodeSession::Id{1, 2, 3, 4});
  LoopbackTimeResponder::Config cfg;
  cfg.offsetUs = 3'000'000'000.0;
  cfg.session = session;
  const auto* key = &session;
  {
    LoopbackTimeResponder node(cfg);
    auto sock = UdpSocket::open();
    auto fit = NodeClockFit::burst(sock->fd(), node.address().toSockaddr(), 8, key);
    ASSERT_TRUE(fit);
    EXPECT_EQ(node.replies(), 8);
    EXPECT_NEAR(*fit->predictOffset(hostNowUs()), cfg.offsetUs, 5000);
  }
  {
    cfg.answerUnsigned = true;  // a node that answers a keyed request unsigned is not heard
    LoopbackTimeResponder node(cfg);
    auto sock = UdpSocket::open();
    EXPECT_FALSE(NodeClockFit::burst(sock->fd(), node.address().toSockaddr(), 8, key));
    EXPECT_EQ(node.replies(), 3);  // three misses in a row end the burst
  }
}

TEST(node_clock_burst, TwoAnswersGiveNone) {
  LoopbackTimeResponder::Config cfg;
  cfg.offsetUs = 1'000'000'000.0;
  cfg.maxReplies = 2;
  LoopbackTimeResponder node(cfg);
  auto sock = UdpSocket::open();
  EXPECT_FALSE(NodeClockFit::burst(sock->fd(), node.address().toSockaddr(), 8, nullptr));
  EXPECT_EQ(node.replies(), 2);
}

TEST(node_clock_burst, SilentNodeEndsAfterThreeTimeouts) {
  auto silent = UdpSocket::bound(UdpAddress::loopback(0));  // bound, never answers
  ASSERT_TRUE(silent);
  auto sock = UdpSocket::open();
  const double start = hostNowUs();
  EXPECT_FALSE(NodeClockFit::burst(sock->fd(), silent->localAddress()->toSockaddr(), 8, nullptr));
  const double took = hostNowUs() - start;
  EXPECT_GE(took, 400'000);  // three 150 ms receive time-outs, not eight
}

// A request leg that queues far more than the reply leg (a sender thread that lost the processor
// between reading its clock and sending): every such round trip shows an offset too large by half
// its wait. The line's offset follows the round trips that queued least, so it neither leans to
// the queued side nor creeps towards it as its quickest samples age.
TEST(node_clock, AQueuingRequestLegDoesNotPullTheLine) {
  constexpr double kSettleS = 15;
  for (double ppm : {0.0, 100.0}) {
    SkewRun r;
    r.ppm = ppm;
    r.queueMeanUs = 20;
    const Spread got = spreadOf(r, 20, kSettleS);
    EXPECT_LE(std::fabs(got.median), 1.0) << ppm;  // an offset from all: 1.7
    // Measured 3.03 / 3.20 µs at 0 / 100 ppm with these seeds on x86-64 (2.20 when the stream
    // asked once a second from the start: its quick opening, each sample the quickest of four
    // round trips, sets a lower floor, so the steady round trips after it weigh less and the p99
    // rests on fewer); 0.3 µs of room for arm64, whose exp and log may round a last bit
    // differently and so move a sample's weight.
    EXPECT_LE(got.p99, 3.5) << ppm;  // an offset from all: 5.4
  }
}

// Replies that leave their nodes later than their send times say, by 17 µs in the mean (as
// captured over loopback), at every skew: the fit takes out the offsets' lean with their round
// trips rather than let slow round trips at one end tilt its rate. (Weighing by queueing alone:
// a median of 1.1 µs and p99 3.7 µs at every skew.)
TEST(node_clock, RepliesThatLeaveLateDoNotTiltTheLine) {
  constexpr double kSettleS = 15;
  for (double ppm : {0.0, 100.0, -100.0, 200.0}) {
    SkewRun r;
    r.ppm = ppm;
    r.seconds = 60;
    r.replyLateMeanUs = 17;
    const Spread got = spreadOf(r, 20, kSettleS);
    EXPECT_LE(std::fabs(got.median), 0.7) << ppm;
    // 2.61 µs at its worst skew with the quick opening (2.5 before it: see above).
    EXPECT_LE(got.p99, 2.9) << ppm;
  }
}

// Round trips whose node stamps were off by the same amount, two in a row, are held out and
// leave the line as it was: a fit that took them for a new rate would start its line afresh from
// them, fit a steep rate to them and the next few samples, and drift several µs for seconds
// after. A lasting move of the node's offset, its rate unchanged, is taken from its third round
// trip on, at the rate the line already had: no drift after it either.
TEST(node_clock, StampsOffByTheSameAmountMoveTheOffsetNotTheRate) {
  constexpr double kSettleS = 3, kGoalUs = 2;
  struct Case {
    double ppm, glitchUs;
    int glitchCount;
    double moveUs;
  };
  for (const Case c : {Case{100, 30, 2, 0}, Case{-200, -40, 2, 0}, Case{100, 0, 0, 25}, Case{0, 0, 0, -25}}) {
    SkewRun r;
    r.ppm = c.ppm;
    r.seconds = 60;
    r.moveAtS = c.moveUs != 0 ? 30.05 : -1;
    if (c.glitchCount > 0) r.glitchAtS = 30.05;
    r.glitchCount = c.glitchCount;
    r.glitchUs = c.glitchUs;
    r.moveUs = c.moveUs;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      std::vector<double> held;
      for (const auto& e : r.run(seed))
        // A moved offset shows from the move until its third round trip (or fourth, when one of
        // them queued): 4.5 s at most.
        if (e.atS >= kSettleS && !(c.moveUs != 0 && e.atS >= r.moveAtS && e.atS < r.moveAtS + 4.5))
          held.push_back(std::fabs(e.us));
      const std::string name = std::to_string(c.ppm) + " ppm, glitch " + std::to_string(c.glitchUs) + ", move " +
                               std::to_string(c.moveUs) + ", seed " + std::to_string(seed);
      EXPECT_LE(percentile(held, 0.99), kGoalUs) << name;
      EXPECT_LE(percentile(held, 1.0), 2 * kGoalUs) << name;
    }
  }
}

// A node that answers up to 10 ms after the request came, on a clock 200 ppm off: its turnaround
// on its own clock is 2 µs longer or shorter than on the host's, and its offset moves by 2 µs
// between taking the request and answering it. The fit carries neither into the line: no bias
// that follows the skew (it leaned by about half a µs, and more as the quickest round trips were
// those whose turnaround was longest).
TEST(node_clock, ASlowTurnaroundOnASkewedClockLeavesNoBias) {
  constexpr double kSettleS = 3;
  for (double ppm : {200.0, -200.0}) {
    SkewRun r;
    r.ppm = ppm;
    r.seconds = 60;
    r.turnaroundMaxUs = 10'000;
    const Spread got = spreadOf(r, 12, kSettleS);
    EXPECT_LE(std::fabs(got.median), 0.2) << ppm;
    EXPECT_LE(got.p99, 2.0) << ppm;
  }
}

// Stream openings captured on one machine (two nodes over loopback, each on the host's own
// clock): each round trip as the host's fit took it (host time and node-minus-host offset in µs,
// round trip without the node's turnaround). A reply leaves its node 0-80 µs later than the send
// time it carries, so the offsets sit half that low and lean with their round trips; the quick
// round trips are few. Weighing by queueing alone, a run of slow round trips at one end of the
// line tilted its rate by up to 0.9 ppm, and 15-20 s after the start the line missed by up to
// 10.7 µs. The fit takes the lean out: from 15 s on, within 4.5 µs.
TEST(node_clock, RepliesThatLeaveLateDoNotTiltTheOpening) {
  struct RoundTrip {
    double hostUs, offsetUs, rttUs;
  };
  const std::vector<std::vector<RoundTrip>> openings = {
      {{40278449105.736, -15.736, 34.019}, {40279450057.479, -40.479, 83.849}, {40280450119.729, -15.729, 32.387},
       {40283451092.711, -20.711, 43.092}, {40284451144.644, -0.644, 6.053},   {40285451695.177, -5.177, 12.740},
       {40286452071.389, -17.389, 38.440}, {40287452634.573, -8.573, 17.411},  {40288453683.695, -10.695, 22.450},
       {40289454400.644, -13.644, 31.185}, {40290455147.055, -8.055, 16.496},  {40291456105.231, -19.231, 37.471},
       {40292457120.671, -11.671, 27.557}, {40293458112.141, -4.141, 9.287},   {40294459069.353, -12.353, 28.709},
       {40295459902.658, -2.658, 6.834},   {40296460159.561, 0.439, 1.224},    {40298461365.609, -14.609, 30.105}},
      {{40168005173.572, -15.572, 31.114}, {40169005777.109, -21.109, 41.990}, {40170006461.680, -9.680, 21.092},
       {40171007051.174, -2.174, 6.347},   {40172007250.571, -8.571, 16.195},  {40174008452.684, -20.684, 40.724},
       {40175008767.248, -5.248, 11.172},  {40176009554.583, -6.583, 13.873},  {40177010602.946, -0.946, 3.228},
       {40178010686.111, -8.111, 17.402},  {40179011068.648, -13.648, 28.157}, {40180012079.399, -14.399, 32.749},
       {40181012311.577, -10.577, 22.184}, {40182012401.960, -12.960, 26.076}, {40183012759.418, -11.418, 23.243},
       {40185014114.112, -3.112, 8.193},   {40186015054.336, -12.336, 27.154}, {40187015228.058, -17.058, 34.557},
       {40188015768.105, -7.105, 15.454}},
      {{40249700180.984, -5.984, 15.745},  {40250700983.478, -18.478, 40.013}, {40251700986.437, -21.437, 43.969},
       {40252701035.075, -27.075, 58.070}, {40253701478.315, -4.315, 9.737},   {40254702158.619, -8.619, 20.271},
       {40255702924.235, -13.235, 28.815}, {40256704001.255, -17.255, 38.473}, {40257704045.010, -11.010, 25.171},
       {40258705036.127, -5.127, 13.547},  {40259705418.030, -16.030, 35.484}, {40260706040.135, -12.135, 28.061},
       {40261706412.459, -8.459, 19.872},  {40262706408.934, -5.934, 14.398},  {40263707425.965, -6.965, 17.215},
       {40264707452.007, -1.007, 5.923},   {40265708445.110, 0.890, 0.015},    {40266709073.370, -22.370, 49.756},
       {40267709747.974, -6.974, 16.640},  {40268710457.288, -9.288, 19.834},  {40269710568.880, -3.880, 12.522}},
  };
  for (std::size_t o = 0; o < openings.size(); ++o) {
    const auto& trips = openings[o];
    NodeClockFit fit;
    double worstUs = 0;
    for (std::size_t i = 0; i < trips.size(); ++i) {
      const RoundTrip& r = trips[i];
      // A round trip with no turnaround carries the same sample.
      fit.ingest(r.hostUs - r.rttUs / 2, r.hostUs + r.rttUs / 2, r.hostUs + r.offsetUs, r.hostUs + r.offsetUs, 40000);
      const double until = i + 1 < trips.size() ? trips[i + 1].hostUs : r.hostUs + kSecondUs;
      for (double host = r.hostUs; host < until; host += kSecondUs / 10)
        if (host - trips.front().hostUs >= 15 * kSecondUs) worstUs = std::max(worstUs, std::fabs(*fit.predictOffset(host)));
    }
    EXPECT_LE(worstUs, 4.5) << "opening " << o;
  }
}
