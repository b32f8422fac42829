#pragma once
// ClockFitSim: the host's clock fit of one simulated node, on an injected clock. The node's true
// clock runs ppm fast against the host's (it may step its rate or move its offset mid-run); the
// host asks it the way a stream asks it (NodeTimeRequests: quick groups until locked and after a
// stall, then one request a second), on a 10 ms step; a path model (the test's) says for each
// request when the node took it, what its reply carries and when the reply came back, or that it
// never came. Every 100 ms the fit's prediction is held against the node's true offset.
// Deterministic for a seed: each run asks a fresh copy of the path model, so state the model
// keeps (a link's queue) starts afresh.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "nodes/clock/ClockFit.hpp"
#include "nodes/clock/TimeRequests.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/Percentile.hpp"

namespace clock_sim {

constexpr double kSecond = 1'000'000;
constexpr double kStartUs = 1000 * kSecond;  // host time of the run's second 0

using test_stats::percentile;

// The node's true clock: node µs = host µs + offsetUs + ppm × (host − originUs) / 10^6, plus
// stepPpm more from stepAtS on and moveUs from moveAtS on (seconds since the run's start).
struct TrueClock {
  double offsetUs = 3e9;
  double ppm = 0;
  double originUs = kStartUs;
  double stepPpm = 0;
  double stepAtS = -1;
  double moveAtS = -1;
  double moveUs = 0;

  double secondsOf(double hostUs) const { return (hostUs - kStartUs) / kSecond; }
  double nodeMinusHost(double hostUs) const {
    const double s = secondsOf(hostUs);
    double us = offsetUs + ppm * (hostUs - originUs) * 1e-6;
    if (stepAtS >= 0 && s > stepAtS) us += stepPpm * (s - stepAtS);
    if (moveAtS >= 0 && s >= moveAtS) us += moveUs;
    return us;
  }
  double node(double hostUs) const { return hostUs + nodeMinusHost(hostUs); }
  // The rate now (node µs per host µs, less 1).
  double rateAt(double s) const { return (ppm + (stepAtS >= 0 && s >= stepAtS ? stepPpm : 0)) * 1e-6; }
};

// One round trip as the host sees it.
struct RoundTrip {
  double t3Us = 0;     // host time the reply came
  double recvUs = 0;   // the node's stamps it carries
  double sendUs = 0;
};

// A path model: the round trip of the request sent at host time t0Us, second s of the run, to a
// node with this clock; none when the request or the reply was lost.
using Path = std::function<std::optional<RoundTrip>(double s, double t0Us, const TrueClock& clock, XorShift& noise)>;

struct Error {
  double atS;
  double us;  // predicted minus true offset
};

struct Run {
  TrueClock clock;
  double seconds = 120;
  Path path;
  double playoutUs = 60000;

  // The fit's error every 100 ms; `fit` (when given) receives the fit at the end, and eachTick
  // (when given) sees the fit at every tick (seconds since the run's start).
  std::vector<Error> errors(uint64_t seed, NodeClockFit* fitOut = nullptr,
                            const std::function<void(double s, const NodeClockFit&)>& eachTick = {}) const {
    // A copy of the path model per run: whatever state it keeps starts afresh.
    Path ask = path;
    XorShift noise(seed);
    NodeClockFit fit;
    NodeTimeRequests requests;
    std::vector<Error> out;
    // Requests may leave on every 10 ms step (as the stream's passes allow); the prediction is
    // held against the truth on every tenth.
    for (int step = 0; step <= int(seconds * 100); ++step) {
      const double s = step / 100.0;
      const double hostUs = kStartUs + s * kSecond;
      requests.settle(hostUs, fit);
      if (requests.due(hostUs, fit)) {
        // A reply that comes after the next request left is not taken (the stream awaits the
        // newest request's only).
        const double nextUs = requests.intervalUs(hostUs, fit);
        requests.sent(hostUs, fit);
        if (auto r = ask(s, hostUs, clock, noise); r && r->t3Us - hostUs < nextUs)
          requests.replied(fit, hostUs, r->t3Us, r->recvUs, r->sendUs, playoutUs);
      }
      if (step % 10 != 0) continue;
      if (auto p = fit.predictOffset(hostUs)) out.push_back({s, *p - clock.nodeMinusHost(hostUs)});
      if (eachTick) eachTick(s, fit);
    }
    if (fitOut) *fitOut = fit;
    return out;
  }
};

// The signed median of a run's errors over seeds 1 … seeds from settleS on, and the p99 of their
// sizes.
struct Spread {
  double median, p99;
};
inline Spread spreadOf(const Run& r, uint64_t seeds, double settleS) {
  std::vector<double> errors, sizes;
  for (uint64_t seed = 1; seed <= seeds; ++seed)
    for (const Error& e : r.errors(seed))
      if (e.atS >= settleS) {
        errors.push_back(e.us);
        sizes.push_back(std::fabs(e.us));
      }
  return {percentile(errors, 0.5), percentile(sizes, 0.99)};
}

}  // namespace clock_sim
