// The time reply's departure estimate, with the host's clock fit of two simulated nodes: a send
// path that wanders on one node must not move that node against the other.
#include "nodeprog/NodeClockDeparture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nodes/clock/ClockFit.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/ClockFitSim.hpp"

namespace {

// A node answering the host's time requests (clock_sim). Its clock runs ppm fast; a request
// reaches it in about 6 µs (kernel stamp to kernel stamp), it answers up to 10 ms later (its
// receive loop wakes on a tick), reads its clock and sends, and the reply leaves sendPath(s) µs
// after that read, then reaches the host in about 6 µs. Times on the wire are whole µs. The reply
// carries its clock read plus the departure estimate, or (bareRead) the clock read alone.
struct WanderingNode {
  double ppm = 0;
  double offsetUs = 5e9;
  bool bareRead = false;
  // The send path's own wander: us more (or less) from atS on, for forS (each listed).
  struct Plateau {
    double atS, forS, us;
  };
  std::vector<Plateau> plateaus;

  // The first replies' send paths, slower (the code and data the send takes are not in the
  // processor's caches yet).
  std::vector<double> firstPathsUs = {90, 45};

  double sendPath(double s, int reply, XorShift& noise) const {
    const double u = 0.5 * (noise.bipolarDouble() + 1.0);
    if (reply < int(firstPathsUs.size())) return firstPathsUs[std::size_t(reply)];
    double us = 18 + 4 * u * u;
    for (const Plateau& p : plateaus)
      if (s >= p.atS && s < p.atS + p.forS) us += p.us;
    return us;
  }

  // Fitted minus true offset every 0.1 s of `seconds`.
  std::vector<double> run(double seconds, uint64_t seed) const {
    clock_sim::Run r;
    r.clock.ppm = ppm;
    r.clock.offsetUs = offsetUs;
    r.clock.originUs = 0;
    r.seconds = seconds;
    r.path = [n = *this, departure = NodeClockDeparture(), replies = 0](
                 double s, double t0, const clock_sim::TrueClock& clock,
                 XorShift& noise) mutable -> std::optional<clock_sim::RoundTrip> {
      auto uniform = [&] { return 0.5 * (noise.bipolarDouble() + 1.0); };
      auto leg = [&] { return 6.0 + uniform() * uniform(); };
      const double arrived = t0 + leg();
      const double read = arrived + 10'000 * uniform();
      const double path = n.sendPath(s, replies++, noise);
      const double sendUs = clock.node(read) + (n.bareRead ? 0.0 : departure.delayUs() * (1 + n.ppm * 1e-6));
      departure.note(path);
      const double t3 = read + path + leg();
      return clock_sim::RoundTrip{t3, std::floor(clock.node(arrived)), std::floor(sendUs)};
    };
    std::vector<double> errors;
    for (const clock_sim::Error& e : r.errors(seed)) errors.push_back(e.us);
    return errors;
  }
};

// The pair (node 2's fitted offset error minus node 1's) every 100 ms from settleS on.
std::vector<double> pairOf(const std::vector<double>& a, const std::vector<double>& b, double settleS) {
  std::vector<double> pair;
  for (std::size_t i = std::size_t(settleS * 10); i < a.size() && i < b.size(); ++i) pair.push_back(b[i] - a[i]);
  return pair;
}

double meanSize(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += std::fabs(x);
  return v.empty() ? NAN : sum / double(v.size());
}

std::vector<double> sizesOf(const std::vector<double>& v) {
  std::vector<double> out;
  for (double x : v) out.push_back(std::fabs(x));
  return out;
}

}  // namespace

// One node's send path wanders: plateaus of a few µs, quicker and slower, each for many seconds,
// on top of its noise; the other's only has the noise; both nodes' first two sends are slow.
// What tells the estimate apart is how far the pair strays on average: over 8 seeds from 5 s
// after the start, the mean size of node 2's fitted offset error minus node 1's stays within
// 1 µs and under 0.7 of what it is when the replies carry their bare clock read (printed beside
// it: 1.3 to 3.1 µs, the pair following half of each plateau; the estimate: 0.5 to 0.9). The
// pair's signed median stays within 1 µs pooled and 1.5 µs per seed, and every seed's p99 within 4.5 µs and its worst within
// 5 µs, bounds the bare read nearly meets too: a fit that counts queueing from its quickest round
// trip trusts a reply that left before its estimate (as at the start of a quicker plateau).
TEST(node_clock_departure, ASendPathThatWandersOnOneNodeLeavesThePairTogether) {
  constexpr double kSeconds = 120, kSettleS = 5;
  struct Case {
    double ppm;
    std::vector<WanderingNode::Plateau> plateaus;
  };
  const std::vector<Case> cases = {
      {100, {{20, 17, -6}, {60, 17, 6}}},
      {-100, {{20, 17, 6}, {60, 17, -6}}},
      {200, {{10, 30, -4}, {45, 8, 3}, {70, 40, -3}}},
      {0, {{15, 60, -8}}},
  };
  for (const Case& c : cases) {
    std::vector<double> pairs, barePairs;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      WanderingNode steady, wandering;
      wandering.ppm = c.ppm;
      wandering.offsetUs = -3e9;
      wandering.plateaus = c.plateaus;
      const auto a = steady.run(kSeconds, seed);
      const auto b = wandering.run(kSeconds, seed + 100);
      ASSERT_EQ(a.size(), b.size());
      WanderingNode bareSteady = steady, bareWandering = wandering;
      bareSteady.bareRead = bareWandering.bareRead = true;
      const auto pair = pairOf(a, b, kSettleS);
      const auto bare = pairOf(bareSteady.run(kSeconds, seed), bareWandering.run(kSeconds, seed + 100), kSettleS);
      const std::string name = std::to_string(c.ppm) + " ppm, seed " + std::to_string(seed);
      // The quick-lock schedule keeps only the quickest reply of each group, which leaves a
      // seed's median up to 1.3 us off; the pooled median (below) stays within 1 us.
      EXPECT_LE(std::fabs(clock_sim::percentile(pair, 0.5)), 1.5) << name;
      EXPECT_LE(clock_sim::percentile(sizesOf(pair), 0.99), 4.5) << name;
      EXPECT_LE(clock_sim::percentile(sizesOf(pair), 1.0), 5.0) << name;
      pairs.insert(pairs.end(), pair.begin(), pair.end());
      barePairs.insert(barePairs.end(), bare.begin(), bare.end());
    }
    const double mean = meanSize(pairs), bareMean = meanSize(barePairs);
    std::printf("%+.0f ppm: the pair's mean size %.2f us (bare clock read %.2f us), signed median %+.2f us (%+.2f), "
                "p99 %.2f us (%.2f)\n",
                c.ppm, mean, bareMean, clock_sim::percentile(pairs, 0.5), clock_sim::percentile(barePairs, 0.5),
                clock_sim::percentile(sizesOf(pairs), 0.99), clock_sim::percentile(sizesOf(barePairs), 0.99));
    EXPECT_LE(mean, 1.0) << c.ppm << " ppm; bare clock read " << bareMean;
    EXPECT_LE(mean, 0.7 * bareMean) << c.ppm << " ppm";
    EXPECT_LE(std::fabs(clock_sim::percentile(pairs, 0.5)), 1.0) << c.ppm << " ppm";
  }
}

// The estimate is the quickest of the last replies' delays, once a few were measured (a node's
// first sends are slow): a quicker path is followed at the next reply, a slower one once the
// quicker replies left the window; delays that cannot be a send path's are left out.
TEST(node_clock_departure, FollowsAQuickerPathAtOnceAndASlowerOneOnceTheWindowHasPassed) {
  NodeClockDeparture d;
  EXPECT_EQ(d.delayUs(), 0);
  EXPECT_TRUE(d.note(90));
  EXPECT_TRUE(d.note(20));
  EXPECT_EQ(d.delayUs(), 0) << "too few measured";
  d.note(25);
  EXPECT_EQ(d.delayUs(), 20);
  d.note(12);
  EXPECT_EQ(d.delayUs(), 12) << "a quicker send";
  for (int i = 0; i < NodeClockDeparture::kWindow - 1; ++i) d.note(30);
  EXPECT_EQ(d.delayUs(), 12) << "the quick send is still in the window";
  d.note(30);
  EXPECT_EQ(d.delayUs(), 30) << "it left the window";
  for (double wrong : {-1.0, NodeClockDeparture::kMaxDelayUs + 1, double(NAN)}) EXPECT_FALSE(d.note(wrong)) << wrong;
  EXPECT_EQ(d.delayUs(), 30);
}
