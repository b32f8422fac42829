#pragma once
// A phase of the side-by-side sync bench with its relays and the host's scheduling taken out: the
// host's clock fits of its two nodes on an injected clock (clock_sim), each node behind its own
// link of one Wi-Fi profile (the model the bench's relays run), the stream's audio on the link
// towards the node and the time requests in the voice queue, as the stream marks them. As in the
// bench: node 1's clock even, node 2's ppm fast; node 1's link seeded seed × 1000, node 2's one
// more; node 1's first stall 5 s after settleS, node 2's half a stall period later. Each fit's
// error every 100 ms from settleS for measureS seconds, and the pair's (node 2's minus node 1's:
// the offset a recording shows where the fits alone are to blame). bursts: the audio as evenly
// spaced datagrams (the default) or in a block's bursts, the requests leading theirs or not.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "nodes/clock/ClockFit.hpp"
#include "support/ClockFitSim.hpp"
#include "support/Percentile.hpp"
#include "support/WifiClockPath.hpp"
#include "support/WifiLink.hpp"

namespace clock_sim {

struct BenchPair {
  std::vector<double> node2, pair;  // µs, every 100 ms of the measurement
  double worstRatePpm = 0;  // node 2's locked line against its clock's rate, the worst while measured
  double longestFarS = 0;   // the longest stretch of node 2's error beyond 300 µs while measured
};

// eachTick (when given) sees node 2's fit every 100 ms of the whole run.
inline BenchPair benchPair(const WifiLinkProfile& profile, double ppm, uint64_t seed, double settleS = 15,
                           double measureS = 60,
                           const std::function<void(double s, const NodeClockFit&, const TrueClock&)>& eachTick = {},
                           AudioBursts bursts = {}) {
  BenchPair out;
  std::vector<Error> errors[2];
  for (int node = 0; node < 2; ++node) {
    Run r;
    r.clock.ppm = node == 1 ? ppm : 0;
    r.seconds = settleS + measureS;
    const double firstStallS = settleS + 5 + node * profile.stallEveryUs / 2e6;
    r.path = wifiPath(profile, kStartUs + firstStallS * kSecond, true, true, WifiLink::kVoice, bursts);
    double farFromS = -1;
    errors[node] = r.errors(seed * 1000 + uint64_t(node), nullptr, [&](double s, const NodeClockFit& fit) {
      if (node == 0) return;
      if (eachTick) eachTick(s, fit, r.clock);
      if (s < settleS) return;
      const double hostUs = kStartUs + s * kSecond;
      const auto line = fit.coeffs();
      if (fit.locked(hostUs) && line) {
        const double off = (line->b - r.clock.rateAt(s)) * 1e6;
        if (std::fabs(off) > std::fabs(out.worstRatePpm)) out.worstRatePpm = off;
      }
      const auto p = fit.predictOffset(hostUs);
      const bool far = p && std::fabs(*p - r.clock.nodeMinusHost(hostUs)) > 300;
      farFromS = far ? (farFromS < 0 ? s : farFromS) : -1;
      if (farFromS >= 0) out.longestFarS = std::max(out.longestFarS, s - farFromS + 0.1);
    });
    std::erase_if(errors[node], [&](const Error& e) { return e.atS < settleS; });
  }
  for (std::size_t i = 0; i < errors[0].size() && i < errors[1].size(); ++i) {
    out.node2.push_back(errors[1][i].us);
    out.pair.push_back(errors[1][i].us - errors[0][i].us);
  }
  return out;
}

// The signed median of a list of errors and the p99 of their sizes (µs).
struct Figures {
  double median = NAN, p99 = NAN;
};
inline Figures figuresOf(const std::vector<double>& errors) {
  std::vector<double> sizes;
  for (double e : errors) sizes.push_back(std::fabs(e));
  return {test_stats::percentile(errors, 0.5), test_stats::percentile(sizes, 0.99)};
}

}  // namespace clock_sim
