// The side-by-side bench's pair of nodes with the link relays and the host's scheduling taken out:
// the host's clock fit of each node (NodeClockFit, asked as a stream asks, NodeTimeRequests) on an
// injected clock, its round trips through the tests' model of a Wi-Fi profile (WifiLink, the model
// the bench's relays run). As in a phase of the bench: node 1's clock even, node 2's --ppm fast
// (each skew of the list a phase, 0 the even one), each node behind its own link seeded from the
// seed and the node, node 1's first stall 5 s after --settle and node 2's half a stall period
// later; the error of each fit's prediction against its node's true clock every 100 ms from
// --settle for --measure seconds, and the pair's (node 2's minus node 1's: the offset the
// recording would show were the fits alone to blame).
//   sync_fit_simulation [--link PROFILE] [--seeds N] [--ppm P,P,...] [--settle S] [--measure S]
//                       [--audio even|leads|behind] [--each] [--trace SEED]
//                       (defaults queued-wifi, 50, 0,100,-100, 15, 60 and leads)
// --audio: the stream's audio as evenly spaced datagrams, or in a render block's bursts as the
// sender sends it, each request leading its block's burst (as the sender sends them) or wherever it
// falls between bursts (as it sent them before it held a due request for the pass with audio).
// Per skew it prints, over the seeds, the signed median and the p99 of the size of node 2's error
// and of the pair's: pooled, and the spread of the per-seed figures (the bench reads one seed per
// phase); the seeds whose median or p99 misses the goal the bench holds (|median| ≤ 100 µs, p99
// ≤ 300 µs even and ≤ 500 µs skewed); and the worst rate a locked line of node 2 held against the
// truth and the longest run of node 2's error beyond 300 µs. --each prints every seed's row;
// --trace SEED prints node 2's fit of that seed second by second instead.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nodes/ClockFitBenchPair.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "support/Percentile.hpp"
#include "support/WifiLink.hpp"

namespace {

using clock_sim::Figures;
using clock_sim::figuresOf;
using test_stats::percentile;

struct Options {
  std::string link = "queued-wifi";
  uint64_t seeds = 50;
  std::vector<double> ppms = {0, 100, -100};
  double settleS = 15, measureS = 60;
  bool each = false;
  uint64_t trace = 0;
  std::string audio = "leads";
  clock_sim::AudioBursts bursts() const { return {audio != "even", audio == "leads"}; }  // a seed whose node 2 is traced second by second (0: none)
};

void traceSecond(double s, const NodeClockFit& fit, const clock_sim::TrueClock& clock) {
  const double hostUs = clock_sim::kStartUs + s * clock_sim::kSecond;
  const auto p = fit.predictOffset(hostUs);
  if (std::fabs(s - std::round(s)) > 1e-6 || !p) return;
  const auto line = fit.coeffs();
  std::printf("    %5.1f s: error %+7.1f us, rate off %+6.1f ppm, %2zu samples from %5.1f s, floor %.0f us%s%s%s\n", s,
              *p - clock.nodeMinusHost(hostUs), line ? (line->b - clock.rateAt(s)) * 1e6 : NAN, fit.samples().size(),
              fit.samples().empty() ? NAN : clock.secondsOf(fit.samples().front().hostUs), fit.rttFloorUs(),
              fit.relocking() ? ", relocking" : "", fit.locked(hostUs) ? "" : ", unlocked",
              fit.spreadLink() ? ", spread" : "");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--each") {
      o->each = true;
      continue;
    }
    if (k == "--trace" && i + 1 < argc) {
      o->trace = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (k == "--link") o->link = v;
    else if (k == "--seeds") o->seeds = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--settle") o->settleS = std::atof(v.c_str());
    else if (k == "--measure") o->measureS = std::atof(v.c_str());
    else if (k == "--audio") o->audio = v;
    else if (k == "--ppm") {
      o->ppms.clear();
      for (std::size_t at = 0; at <= v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        o->ppms.push_back(std::atof(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  return o->seeds > 0 && o->measureS > 0 && wifiLinkProfile(o->link).has_value() &&
         (o->audio == "even" || o->audio == "leads" || o->audio == "behind");
}

void printSpread(const char* what, const std::vector<Figures>& perSeed, const std::vector<double>& pooled) {
  std::vector<double> medians, sizes, p99s;
  for (const Figures& f : perSeed) {
    medians.push_back(f.median);
    sizes.push_back(std::fabs(f.median));
    p99s.push_back(f.p99);
  }
  const Figures all = figuresOf(pooled);
  std::printf("  %-6s pooled median %+7.1f us, p99 %6.1f us; per seed: median %+7.1f … %+7.1f (|median| p50 %5.1f, "
              "p90 %5.1f), p99 p50 %6.1f, p90 %6.1f, max %6.1f us\n",
              what, all.median, all.p99, *std::min_element(medians.begin(), medians.end()),
              *std::max_element(medians.begin(), medians.end()), percentile(sizes, 0.5), percentile(sizes, 0.9),
              percentile(p99s, 0.5), percentile(p99s, 0.9), *std::max_element(p99s.begin(), p99s.end()));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: sync_fit_simulation [--link PROFILE] [--seeds N] [--ppm P,P,...] [--settle S] [--measure S] "
                 "[--audio even|leads|behind] [--each] [--trace SEED]\n");
    return 2;
  }
  const WifiLinkProfile profile = *wifiLinkProfile(o.link);
  if (o.trace) {
    for (double ppm : o.ppms) {
      std::printf("%s, seed %llu, node 2 at %+.0f ppm:\n", o.link.c_str(), (unsigned long long)o.trace, ppm);
      clock_sim::benchPair(profile, ppm, o.trace, o.settleS, o.measureS, traceSecond, o.bursts());
    }
    return 0;
  }
  std::printf("%s, seeds 1-%llu, from %.0f s for %.0f s, audio %s\n", o.link.c_str(), (unsigned long long)o.seeds,
              o.settleS, o.measureS, o.audio.c_str());
  for (double ppm : o.ppms) {
    const double p99Goal = ppm != 0 ? 500 : 300;
    std::vector<Figures> nodeSeeds, pairSeeds;
    std::vector<double> nodePooled, pairPooled;
    std::vector<uint64_t> misses;
    double worstRate = 0, longestFar = 0;
    uint64_t worstRateSeed = 0, longestFarSeed = 0;
    for (uint64_t seed = 1; seed <= o.seeds; ++seed) {
      const clock_sim::BenchPair run = clock_sim::benchPair(profile, ppm, seed, o.settleS, o.measureS, {}, o.bursts());
      nodeSeeds.push_back(figuresOf(run.node2));
      pairSeeds.push_back(figuresOf(run.pair));
      nodePooled.insert(nodePooled.end(), run.node2.begin(), run.node2.end());
      pairPooled.insert(pairPooled.end(), run.pair.begin(), run.pair.end());
      if (std::fabs(pairSeeds.back().median) > 100 || pairSeeds.back().p99 > p99Goal) misses.push_back(seed);
      if (std::fabs(run.worstRatePpm) > std::fabs(worstRate)) {
        worstRate = run.worstRatePpm;
        worstRateSeed = seed;
      }
      if (run.longestFarS > longestFar) {
        longestFar = run.longestFarS;
        longestFarSeed = seed;
      }
      if (o.each)
        std::printf("  %+4.0f ppm seed %3llu: node 2 median %+7.1f p99 %6.1f; pair median %+7.1f p99 %6.1f; "
                    "rate off %+6.1f ppm, beyond 300 us %.1f s\n",
                    ppm, (unsigned long long)seed, nodeSeeds.back().median, nodeSeeds.back().p99,
                    pairSeeds.back().median, pairSeeds.back().p99, run.worstRatePpm, run.longestFarS);
    }
    std::printf("%+.0f ppm (node 2's clock; node 1 even):\n", ppm);
    printSpread("node 2", nodeSeeds, nodePooled);
    printSpread("pair", pairSeeds, pairPooled);
    std::printf("  node 2's locked line at worst %+.1f ppm off its clock (seed %llu); its error beyond 300 us for "
                "%.1f s at most (seed %llu)\n",
                worstRate, (unsigned long long)worstRateSeed, longestFar, (unsigned long long)longestFarSeed);
    std::printf("  pair misses the goal (|median| <= 100 us, p99 <= %.0f us) in %zu of %llu seeds", p99Goal, misses.size(),
                (unsigned long long)o.seeds);
    for (std::size_t i = 0; i < misses.size() && i < 12; ++i)
      std::printf("%s%llu", i ? ", " : ": ", (unsigned long long)misses[i]);
    std::printf("\n");
  }
  return 0;
}
