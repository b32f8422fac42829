// The time reply's departure estimate, with the host's clock fit of two simulated nodes: a send
// path that wanders on one node must not move that node against the other.
#include "nodeprog/NodeClockDeparture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nodes/NodeClockFit.hpp"
#include "platform/dsp/XorShift.hpp"

namespace departure_sim {

constexpr double kSecond = 1'000'000;
constexpr double kStart = 1000 * kSecond;

// A node answering the host's time requests. Its clock runs ppm fast; a request reaches it in
// about 6 µs (kernel stamp to kernel stamp), it answers up to 10 ms later (its receive loop wakes
// on a tick), reads its clock and sends, and the reply leaves sendPath(s) µs after that read,
// then reaches the host in about 6 µs. Times on the wire are whole µs.
struct WanderingNode {
  double ppm = 0;
  double offsetUs = 5e9;
  // The send path's own wander: us more (or less) from atS on, for forS (each listed).
  struct Plateau {
    double atS, forS, us;
  };
  std::vector<Plateau> plateaus;

  // The first replies' send paths, slower (the code and data the send takes are not in the
  // processor's caches yet).
  std::vector<double> firstPathsUs = {90, 45};

  double node(double mac) const { return mac * (1 + ppm * 1e-6) + offsetUs; }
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
    XorShift noise(seed);
    auto uniform = [&] { return 0.5 * (noise.bipolarDouble() + 1.0); };
    auto leg = [&] { return 6.0 + uniform() * uniform(); };
    NodeClockFit fit;
    NodeClockDeparture departure;
    std::vector<double> errors;
    double nextAskS = 0;
    bool answered = false;
    int replies = 0;
    for (int tick = 0; tick <= int(seconds * 10); ++tick) {
      const double s = tick / 10.0;
      if (s >= nextAskS) {
        const double t0 = kStart + s * kSecond;
        const double arrived = t0 + leg();
        const double read = arrived + 10'000 * uniform();
        const double path = sendPath(s, replies++, noise);
        const double sendUs = node(read) + departure.delayUs() * (1 + ppm * 1e-6);
        departure.note(path);
        const double t3 = read + path + leg();
        answered = fit.ingest(t0, t3, std::floor(node(arrived)), std::floor(sendUs), 60000) || answered;
        nextAskS = s + (answered ? 1.0 : 0.2);
      }
      const double mac = kStart + s * kSecond;
      if (auto p = fit.predictOffset(mac)) errors.push_back(*p - (node(mac) - mac));
    }
    return errors;
  }
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[std::size_t(q * double(v.size() - 1) + 0.5)];
}

}  // namespace departure_sim

using departure_sim::WanderingNode;

// One node's send path wanders: plateaus of a few µs, quicker and slower, each for many seconds,
// on top of its noise; the other's only has the noise; both nodes' first two sends are slow. The
// host's fits of the two stay within 4.5 µs of each other at p99 (5 µs at worst) from 5 s after
// the start, and their signed median within 1 µs: the pair does not follow one node's send path.
// (Replies that carry their bare clock read: p99 up to 5.5 µs and a median of 4.1 µs with the long
// quicker plateau; an estimate from the slow first sends alone: 510 µs. A fit that counts queueing
// from its third quickest round trip and takes no lean held 2.5, 3.5 and 0.5 µs here, but missed
// real openings by up to 10.7 µs: a reply that leaves before its estimate, as at the start of a
// quicker plateau, is the one case where counting from the quickest costs a few µs.)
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
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      WanderingNode steady, wandering;
      wandering.ppm = c.ppm;
      wandering.offsetUs = -3e9;
      wandering.plateaus = c.plateaus;
      const auto a = steady.run(kSeconds, seed);
      const auto b = wandering.run(kSeconds, seed + 100);
      ASSERT_EQ(a.size(), b.size());
      std::vector<double> pair, sizes;
      for (std::size_t i = std::size_t(kSettleS * 10); i < a.size(); ++i) {
        pair.push_back(b[i] - a[i]);
        sizes.push_back(std::fabs(b[i] - a[i]));
      }
      const std::string name = std::to_string(c.ppm) + " ppm, seed " + std::to_string(seed);
      EXPECT_LE(departure_sim::percentile(sizes, 0.99), 4.5) << name;
      EXPECT_LE(departure_sim::percentile(sizes, 1.0), 5.0) << name;
      EXPECT_LE(std::fabs(departure_sim::percentile(pair, 0.5)), 1.0) << name;
    }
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
