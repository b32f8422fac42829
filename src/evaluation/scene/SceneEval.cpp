/*
 * Drives extraction buses with synthetic signals and turns their scene snapshots into figures:
 * means, jitter, ranks, correlation and cost. Signal builders supply the input, a run collects one
 * snapshot per hop where the bus offers one, and the statistics reduce those series. Other checks
 * compare the bus's output lanes with a recorded table or with each other while scene statistics
 * are switched on and off. Each check starts from a new bus, because state builds up inside a bus
 * across calls. NaN stands for an undefined value throughout, and the reductions either skip it or
 * return it.
 */
#include "evaluation/scene/SceneEval.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "evaluation/scene/SceneEvalDetail.hpp"
#include "platform/HostClock.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/ExtractionBus.hpp"
#include "render/ExtractionSelfTest.hpp"

namespace SceneEval {

namespace {

constexpr int kHop = 256;

using detail::hasEnergy;

// Ascending on numbers, NaN after every number (a strict weak order, unlike plain <).
bool numberLess(double a, double b) {
  // NaN is never less than anything, so two NaNs count as equivalent and a stable sort keeps them
  // in input order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Returns indices rather than values, so a caller can carry other arrays along: {3, NaN, 1} gives
// {2, 0, 1}. Ties keep their input order, which makes the result repeatable.
std::vector<size_t> sortedOrder(const std::vector<double>& v) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&v](size_t a, size_t b) { return numberLess(v[a], v[b]); });
  return order;
}

std::unique_ptr<ExtractionBus> freshBus() { return std::make_unique<ExtractionBus>(48000.0); }

}  // namespace

std::vector<float> noise(int n, uint64_t seed, float amp) {
  return ExtractionSelfTest::noise(n, seed == 0 ? XorShift::kZeroSeedReplacement : seed, amp);
}

// Samples after the last full hop are dropped. A call without a snapshot adds no entry, so index i
// belongs to call i only as long as each earlier call delivered one.
Snapshots run(const std::vector<float>& l, const std::vector<float>& r) {
  auto bus = freshBus();
  const size_t count = std::min(l.size(), r.size());
  Snapshots out;
  out.reserve(count / kHop + 1);
  for (size_t at = 0; at + kHop <= count; at += kHop) {
    bus->process(l.data() + at, r.data() + at, kHop, 1.0f);
    if (auto s = bus->sceneSnapshot()) out.push_back(*s);
  }
  return out;
}

// Averages one per-band field over the hops from `from` on, counting a band only in hops where it
// has energy. A band that never has energy there gives NaN rather than 0, and a negative `from`
// starts at the first hop.
std::vector<double> bandMean(const Snapshots& snaps, BandField field, int from) {
  if (snaps.empty()) return {};
  const size_t bands = snaps.front().theta.size();
  std::vector<double> sum(bands, 0.0);
  std::vector<int> n(bands, 0);
  for (size_t i = size_t(std::max(from, 0)); i < snaps.size(); ++i) {
    for (size_t k = 0; k < bands; ++k) {
      if (!hasEnergy(snaps[i], k)) continue;
      sum[k] += double((snaps[i].*field)[k]);
      ++n[k];
    }
  }
  std::vector<double> out(bands);
  for (size_t k = 0; k < bands; ++k) out[k] = n[k] > 0 ? sum[k] / n[k] : kNaN;
  return out;
}

std::pair<double, int> summaryTheta(const Snapshots& snaps, int from) {
  double sum = 0.0;
  int hops = 0;
  for (size_t i = size_t(std::max(from, 0)); i < snaps.size(); ++i) {
    // A hop with no contributing band has no meaningful mean angle, so it is left out of both the
    // sum and the returned hop count.
    if (snaps[i].thetaBands <= 0) continue;
    sum += double(snaps[i].thetaMean);
    ++hops;
  }
  return {hops > 0 ? sum / hops : kNaN, hops};
}

// Averages without any energy gate, so each hop from `from` on weighs the same. A start outside
// the list gives NaN, which also avoids dividing by zero.
double summaryIC(const Snapshots& snaps, int from) {
  if (from < 0 || size_t(from) >= snaps.size()) return kNaN;
  double sum = 0.0;
  for (size_t i = size_t(from); i < snaps.size(); ++i) sum += double(snaps[i].icMean);
  return sum / double(snaps.size() - size_t(from));
}

// Takes a copy because it erases and sorts. Infinities are dropped along with NaN; an even count
// averages the middle two, so {1, 2, 4, NaN} gives 2 but {1, 2, 4, 8} gives 3.
double median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

GoldenResult goldenCheck(bool statsOn) {
  auto bus = freshBus();
  bus->sceneStatsOn.store(statsOn);
  GoldenResult g;
  g.lanes = SceneBusGolden::run(*bus);
  if (g.lanes.size() != 12) g.differing.push_back("lane count " + std::to_string(g.lanes.size()));
  const auto& table = golden();
  // Lanes are paired by position, and the loop stops at the shorter list. A lane with no recorded
  // partner appears in neither the matches nor the differences, so the match count has to be read
  // too.
  for (size_t j = 0; j < g.lanes.size() && j < 12 && j < table.size(); ++j) {
    const auto& fresh = g.lanes[j];
    const auto& rec = table[j];
    if (SceneBusGolden::matches(fresh, rec)) {
      ++g.matched;
      continue;
    }
    g.differing.push_back(fresh.name);
    g.lines.push_back(ReportText::format("%@ hash 0x%016llX (expected 0x%016llX), energy 0x%016llX (expected 0x%016llX)%@",
                                         fresh.name, fresh.hash, rec.hash, std::bit_cast<uint64_t>(fresh.energy),
                                         std::bit_cast<uint64_t>(rec.energy),
                                         fresh.first != rec.first ? ", first samples differ" : ""));
  }
  const auto snap = bus->sceneSnapshot();
  // −1 means the bus offered no snapshot after the run.
  g.hop = snap ? snap->hop : -1;
  return g;
}

// Plays the same mixture through three buses, with scene statistics on, off and switched during
// the run, and lists the lanes whose samples differ from the first. An empty list means that the
// statistics left the audio unchanged to the bit.
OnOff onOffCheck() {
  OnOff out;
  auto onBus = freshBus();
  onBus->sceneStatsOn.store(true);
  const auto on = SceneBusGolden::run(*onBus);
  auto offBus = freshBus();
  offBus->sceneStatsOn.store(false);
  const auto off = SceneBusGolden::run(*offBus);
  auto toggledBus = freshBus();
  toggledBus->sceneStatsOn.store(true);
  ExtractionBus& tb = *toggledBus;
  const auto toggled = SceneBusGolden::run(tb, [&tb, &out](int k) {
    // On for calls 0 to 36, off for 37 to 73, and so on. The 300 calls hold eight changes, at 37,
    // 74 up to 296; call 0 adds none because the bus already starts switched on.
    const bool want = (k / 37) % 2 == 0;
    if (want != tb.sceneStatsOn.load()) ++out.toggles;
    tb.sceneStatsOn.store(want);
  });
  const struct {
    const char* label;
    const std::vector<SceneBusGolden::Lane>& lanes;
  } others[] = {{"off", off}, {"toggled", toggled}};
  for (const auto& o : others) {
    for (size_t i = 0; i < on.size(); ++i) {
      if (i >= o.lanes.size()) break;
      if (!SceneBusGolden::sameSamples(on[i], o.lanes[i]))
        out.differing.push_back(on[i].name + " (" + o.label + ")");
    }
    if (o.lanes.size() != on.size()) out.differing.push_back(std::string("lane count (") + o.label + ")");
  }
  out.equal = out.differing.empty();
  return out;
}

Withdraw withdrawCheck() {
  auto bus = freshBus();
  const auto L = noise(260 * kHop, 45473, 0.1f);
  const auto R = noise(260 * kHop, 45474, 0.1f);
  Withdraw w;
  for (int c = 1; c <= 260; ++c) {
    // On for calls 1 to 100, off for 101 to 160, on again from 161. The bus processes audio
    // throughout, so its hop number is expected to keep pace with c even while statistics are off.
    bus->sceneStatsOn.store(c <= 100 || c >= 161);
    const size_t at = size_t(c - 1) * kHop;
    bus->process(L.data() + at, R.data() + at, kHop, 1.0f);
    const auto snap = bus->sceneSnapshot();
    if (c <= 100) {
      if (!(snap && snap->hop == c)) ++w.bad;
    } else if (c <= 160) {
      snap ? ++w.bad : ++w.offNil;
    } else if (c <= 198) {
      // For 38 calls after switching back on, 161 to 198, a snapshot still counts as bad: the bus
      // is expected to withhold it until its statistics have refilled.
      snap ? ++w.bad : ++w.holdNil;
    } else if (snap && snap->hop == c) {
      // Keeps the first good call after the hold, which is 199 when the bus behaves as expected.
      if (w.resumedAt < 0) w.resumedAt = c;
    } else {
      ++w.bad;
    }
  }
  return w;
}

Sweep sweep(uint64_t seed) {
  Sweep s;
  // Angle in degrees over the 8 s signal: rests at −30, climbs 30° per second from 1.5 s to 3.5 s,
  // rests at 30, then returns between 5 s and 7 s.
  s.truth = [](double t) {
    if (t < 1.5) return -30.0;
    if (t < 3.5) return (t - 1.5) * 30 - 30;
    if (t < 5) return 30.0;
    if (t < 7) return 30 - (t - 5) * 30;
    return -30.0;
  };
  const auto n = noise(384000, seed, 0.1f);
  s.l.resize(n.size());
  s.r.resize(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    const double t = double(i) / 48000;
    // Tangent panning: −30° gives k = 1 and gains (1, 0), fully left; 0° gives k = 0 and 0.7071 in
    // both; 30° gives (0, 1).
    const double k = -std::tan(s.truth(t) * M_PI / 180) / tan30;
    // (1 + k)² + (1 − k)² = 2k² + 2, so dividing by its root keeps the total power constant while
    // the angle moves.
    const double g = std::sqrt(k * (2 * k) + 2);
    s.l[i] = n[i] * float((1 + k) / g);
    s.r[i] = n[i] * float((1 - k) / g);
  }
  return s;
}

std::vector<double> hopTruth(int count, const std::function<double(double)>& f) {
  std::vector<double> out;
  // Entry k reads the truth at sample 256(k − 1), two hops before the end of the input behind
  // snapshot k. Entry 0 therefore asks for a slightly negative time, which f must accept.
  for (int k = 0; k < count; ++k) out.push_back(f(double(256 * k - 256) / 48000));
  return out;
}

JitterPairs jitter(const std::vector<double>& values, const std::optional<std::vector<double>>& truth, int lower,
                   int upper) {
  if (lower + kJitterLag >= upper) return {kNaN, 0, 0};
  JitterPairs out;
  out.total = upper - lower - kJitterLag;
  double sum = 0.0;
  for (int j = lower; j <= upper - 20; ++j) {
    const double a = values[size_t(j)], b = values[size_t(j + kJitterLag)];
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    double d = b - a;
    // Removes the movement the source really made. If the estimate goes from 9 to 12.5 while the
    // truth goes from 10 to 13, the pair counts 0.5, and a constant offset costs nothing.
    if (truth) d -= (*truth)[size_t(j + kJitterLag)] - (*truth)[size_t(j)];
    ++out.valid;
    sum += d * d;
  }
  out.rms = out.valid > 0 ? std::sqrt(sum / out.valid) : kNaN;
  return out;
}

Jitter jitterFigures(const Snapshots& snaps, const std::optional<std::vector<double>>& truth, int lower, int upper) {
  Jitter j;
  if (snaps.empty()) return {kNaN, 0, 0, kNaN, kNaN, kNaN, 0, 0, kNaN};
  const size_t bands = snaps.front().theta.size();
  std::vector<double> summary, published;
  for (const auto& s : snaps) {
    // The gated series turns hops without a defined angle into NaN so that jitter skips their
    // pairs; the published series keeps whatever number the bus reported.
    summary.push_back(s.thetaBands > 0 ? double(s.thetaMean) : kNaN);
    published.push_back(double(s.thetaMean));
  }
  const auto sj = jitter(summary, truth, lower, upper);
  j.rms = sj.rms;
  j.valid = sj.valid;
  j.total = sj.total;
  j.publishedRMS = jitter(published, truth, lower, upper).rms;
  std::vector<double> gatedRms, publishedRms;
  for (size_t k = 0; k < bands; ++k) {
    std::vector<double> gated, plain;
    for (const auto& s : snaps) {
      gated.push_back(hasEnergy(s, k) ? double(s.theta[k]) : kNaN);
      plain.push_back(double(s.theta[k]));
    }
    const auto g = jitter(gated, truth, lower, upper);
    gatedRms.push_back(g.rms);
    j.bandValid += g.valid;
    j.bandTotal += g.total;
    publishedRms.push_back(jitter(plain, truth, lower, upper).rms);
  }
  j.bandMedian = median(gatedRms);
  j.bandMax = kNaN;
  for (double v : gatedRms) {
    // Written as a negated comparison so that the first finite value replaces the initial NaN; v >
    // bandMax would stay false for good.
    if (std::isfinite(v) && !(v <= j.bandMax)) j.bandMax = v;
  }
  j.publishedBandMedian = median(publishedRms);
  return j;
}

std::string jitterCounts(const Jitter& j) {
  std::string out = "pairs defined: summary " + std::to_string(j.valid) + "/" + std::to_string(j.total) + ", bands " +
                    std::to_string(j.bandValid) + "/" + std::to_string(j.bandTotal);
  if (j.valid != j.total || j.bandValid != j.bandTotal) {
    out += ReportText::format("; published values (undefined read as 0): summary %@°, band median %@°",
                              detail::fmtOr(j.publishedRMS, "%.3f"), detail::fmtOr(j.publishedBandMedian, "%.3f"));
  }
  return out;
}

Stereo twoSource(const std::vector<float>& a, const std::vector<float>& b, double bDB) {
  const size_t n = std::min(a.size(), b.size());
  double pa = 0.0, pb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    pa += double(a[i]) * double(a[i]);
    pb += double(b[i]) * double(b[i]);
  }
  const double G = std::pow(10.0, bDB / 10);
  // Scales b so that its energy is bDB relative to a's: 0 dB makes them equal, −10 dB leaves a
  // tenth. The floor avoids a division by zero when b is silent.
  const float gB = float(std::sqrt(G * pa / std::max(pb, 1e-20)));
  // The cosine and sine of 15°, whose squares add to 1, so panning keeps each source's power. By
  // the pan law in sweep, a sits near −18.4° and b near 18.4°.
  const float c = 0.9659258f, s = 0.25881904f;
  Stereo out;
  out.l.resize(n);
  out.r.resize(n);
  for (size_t i = 0; i < n; ++i) {
    out.l[i] = a[i] * c + (gB * s) * b[i];
    out.r[i] = a[i] * s + (gB * c) * b[i];
  }
  return out;
}

std::vector<double> ranks(const std::vector<double>& values) {
  const auto order = sortedOrder(values);
  std::vector<double> out(values.size());
  size_t i = 0;
  while (i < order.size()) {
    size_t j = i;
    // Equal unless they compare unequal; NaN equals nothing.
    while (j + 1 < order.size()) {
      const double a = values[order[j + 1]], b = values[order[i]];
      if (std::isnan(a) || std::isnan(b) || a < b || b < a) break;
      ++j;
    }
    // Positions are 0-based and ranks 1-based, and ties share their mean rank: {10, 20, 20, 30}
    // gives 1, 2.5, 2.5, 4. Each NaN gets a rank of its own at the top.
    for (size_t m = i; m <= j; ++m) out[order[m]] = double(i + j) / 2 + 1;
    i = j + 1;
  }
  return out;
}

double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n < 2 || y.size() < n) return kNaN;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= double(n);
  my /= double(n);
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  // A constant series has no correlation and gives NaN. A NaN among the inputs makes the
  // comparisons false and ends the same way.
  return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : kNaN;
}

// The median absolute error that a guess spread evenly over −30° to 30° would make against these
// angles, as a baseline for real estimates. If all angles are 0 the result is 15; if all are 30 it
// is 30.
double chanceMedian(const std::vector<double>& trueAngles) {
  if (trueAngles.empty()) return kNaN;
  std::map<double, int> counts;
  for (double a : trueAngles) ++counts[a];
  const double N = double(trueAngles.size());
  auto cdf = [&](double d) {
    double sum = 0.0;
    // The share of the 60° range lying within d of angle a, weighted by how often that angle
    // occurs.
    for (const auto& [a, c] : counts) sum += c * std::max(0.0, std::min(a + d, 30.0) - std::max(a - d, -30.0)) / 60;
    return sum / N;
  };
  double lo = 0, hi = 60;
  // cdf never falls as d grows, so bisection works; 60 halvings of a 60° interval go down to the
  // limit of a double.
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    if (cdf(mid) < 0.5)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) / 2;
}

Deciles deciles(const std::vector<double>& conf, const std::vector<double>& err) {
  const auto order = sortedOrder(conf);
  const size_t n = order.size();
  Deciles out;
  for (size_t d = 0; d < 10; ++d) {
    // Integer bounds cover each element exactly once even when n is not a multiple of 10: 25 items
    // split at 0, 2, 5, 7, 10 and so on. With fewer than ten items some slices are empty and
    // report NaN.
    const size_t lo = n * d / 10, hi = n * (d + 1) / 10;
    std::vector<int> members;
    std::vector<double> errs;
    for (size_t m = lo; m < hi; ++m) {
      members.push_back(int(order[m]));
      errs.push_back(err[order[m]]);
    }
    out.medians.push_back(lo < hi ? median(errs) : kNaN);
    // The highest confidence in the slice; NaN confidences sort last and so land in the top
    // slices.
    out.edges.push_back(lo < hi ? conf[order[hi - 1]] : kNaN);
    out.members.push_back(std::move(members));
  }
  return out;
}

Cost costPerHop(int hops, int trials) {
  Cost out;
  if (hops < 1) return out;
  const int blocks = hops + 200;
  const auto L = noise(blocks * kHop, 787834, 0.1f);
  const auto R = noise(blocks * kHop, 787835, 0.1f);
  // On and off runs alternate, so a slow drift in machine speed falls on both sides alike.
  for (int i = 0; i < 2 * trials; ++i) {
    auto bus = freshBus();
    bus->sceneStatsOn.store(i % 2 == 0);
    uint64_t t0 = 0;
    for (int j = 0; j < blocks; ++j) {
      // The first 200 blocks warm the bus up and stay outside the timing, so the division is by
      // hops and not by blocks.
      if (j == 200) t0 = HostClock::now();
      bus->process(L.data() + size_t(j) * kHop, R.data() + size_t(j) * kHop, kHop, 1.0f);
    }
    const uint64_t t1 = HostClock::now();
    (i % 2 == 0 ? out.on : out.off).push_back(double(t1 - t0) / 1000 / hops);
  }
  auto bus = freshBus();
  for (int j = 0; j < 200; ++j) bus->process(L.data() + size_t(j) * kHop, R.data() + size_t(j) * kHop, kHop, 1.0f);
  for (int t = 0; t < trials; ++t) {
    const uint64_t t0 = HostClock::now();
    // Times the scene update by itself on one warmed bus, with no audio processed between the
    // calls.
    for (int h = 0; h < hops; ++h) bus->sceneUpdate();
    const uint64_t t1 = HostClock::now();
    out.alone.push_back(double(t1 - t0) / 1000 / hops);
  }
  return out;
}

}  // namespace SceneEval
