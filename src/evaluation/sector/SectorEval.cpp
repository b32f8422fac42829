/*
 * Drives stereo signals through fresh extraction buses and reduces the captured lanes to
 * comparisons, energies and gains. run() feeds whole hops and copies 24 lanes plus per-hop bus
 * state into a Run, which the measuring functions then read without touching a bus. scheduledRun()
 * keeps only the shipped lanes but allows other call sizes and a separation chosen per call. Both
 * equality checks run the same input twice, sectors on and off, and compare bit patterns. Sample
 * positions in a Run are output time, so comparing with a source must allow for kLatency.
 */
#include "evaluation/sector/SectorEval.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace SectorEval {

// The position is the lane index, so the order must stay in step with the header: sectorLane(0) =
// 14 lands on "S0" and sectorLaneR(-2) = 19 on "S-2R".
const std::array<const char*, kLanes> laneNames = {
    "L",   "R",   "C",   "PL",  "PR",  "BS",   "SL",   "SR",  "SC",   "BL",   "BR",  "BC",
    "S-2", "S-1", "S0",  "S+1", "S+2", "DL",   "DR",   "S-2R", "S-1R", "S0R", "S+1R", "S+2R"};

const std::array<double, 5> tK = {-1.0, -0.5, 0.0, 0.5, 1.0};

namespace {


uint32_t bitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Indices from kLaneCount up are rebased into the sector buffer; with twelve shipped lanes, lane
// 14 reads secLane(2).
const float* source(const ExtractionBus& bus, int lane) {
  return lane < ExtractionBus::kLaneCount ? bus.lane(lane) : bus.secLane(lane - ExtractionBus::kLaneCount);
}

// Comparing bits is stricter than ==: +0 and -0 count as different, while identical NaN patterns
// count as equal.
bool sameBits(const Signal& a, const Signal& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (bitsOf(a[i]) != bitsOf(b[i])) return false;
  return true;
}

// One scheduled run: the twelve shipped lanes and the sector hops.
std::pair<std::vector<Signal>, int64_t> scheduledRun(const Signal& l, const Signal& r, int frames,
                                                     const Schedule& each, bool sectorsOn) {
  auto bus = std::make_unique<ExtractionBus>(48000.0);
  bus->sectorFlag.store(sectorsOn);
  const size_t n = std::min(l.size(), r.size());
  std::vector<Signal> lanes(ExtractionBus::kLaneCount);
  for (auto& lane : lanes) lane.reserve(n);
  size_t at = 0;
  for (int call = 0; at < n; ++call) {
    // The last call may be short: 1000 samples at 300 frames give calls of 300, 300, 300 and 100.
    const int f = int(std::min<size_t>(size_t(frames), n - at));
    // The schedule runs before process() because it may also flip switches on the bus that this
    // call should see.
    const float sep = each(call, *bus);
    bus->process(l.data() + at, r.data() + at, f, sep);
    for (int j = 0; j < ExtractionBus::kLaneCount; ++j) {
      const float* s = bus->lane(j);
      lanes[j].insert(lanes[j].end(), s, s + f);
    }
    at += size_t(f);
  }
  return {std::move(lanes), bus->harnessSectorHops()};
}

}  // namespace

Run run(const Signal& l, const Signal& r, const Opts& opts, const Each& each) {
  auto bus = std::make_unique<ExtractionBus>(48000.0);
  bus->sectorFlag.store(opts.sectorsOn);
  bus->setSectorCeiling(opts.ceiling);
  bus->harnessSectorProbe.store(opts.probe);
  bus->trifieldOn.store(opts.trifield);
  bus->b31Flag.store(opts.b31);

  // A trailing partial hop is dropped, so with 256-sample hops 1000 input samples yield three hops
  // and 768 output samples.
  const size_t n = std::min(l.size(), r.size()) / kHop * kHop;
  const int hops = int(n / kHop);
  Run out;
  out.lanes.assign(kLanes, Signal(n, 0.0f));
  for (int i = 0; i < hops; ++i) {
    if (each) each(i, *bus);
    const size_t at = size_t(i) * kHop;
    bus->process(l.data() + at, r.data() + at, kHop, opts.sep);
    for (int j = 0; j < kLanes; ++j) std::memcpy(out.lanes[j].data() + at, source(*bus, j), kHop * sizeof(float));
    // State is read after process(), so entry i of every per-hop list describes the bus as hop i
    // left it. Band and snapshot lists stay empty unless requested.
    if (opts.captureBands) out.bands.push_back(bus->harnessSectorBands());
    if (opts.captureSnaps) out.snaps.push_back(bus->sceneSnapshot());
    out.sectorHops.push_back(bus->harnessSectorHops());
    out.live.push_back(bus->sectorRan());
    out.mix.push_back(bus->secMix());
    out.flagOn.push_back(bus->sectorFlag.load());
  }
  return out;
}

Equality twelveEqual(const Signal& l, const Signal& r, bool trifield, bool b31, float sep) {
  Opts o;
  o.sectorsOn = true;
  o.ceiling = 1;
  o.sep = sep;
  o.trifield = trifield;
  o.b31 = b31;
  const Run a = run(l, r, o);
  o.sectorsOn = false;
  const Run b = run(l, r, o);
  Equality e;
  for (int j = 0; j < ExtractionBus::kLaneCount; ++j) e.lanes += sameBits(a.lanes[j], b.lanes[j]) ? 1 : 0;
  // Matching lanes prove nothing if the sector path never ran, so the switched-on run must also
  // report sector hops. The empty test guards back() when the input is shorter than one hop.
  e.equal = e.lanes == ExtractionBus::kLaneCount && !a.sectorHops.empty() && a.sectorHops.back() > 0;
  return e;
}

ScheduleResult twelveSchedule(const Signal& l, const Signal& r, int frames, const Schedule& each) {
  const auto on = scheduledRun(l, r, frames, each, true);
  const auto off = scheduledRun(l, r, frames, each, false);
  ScheduleResult s;
  for (int j = 0; j < ExtractionBus::kLaneCount; ++j) s.lanes += sameBits(on.first[j], off.first[j]) ? 1 : 0;
  s.hops = on.second;
  s.equal = s.lanes == ExtractionBus::kLaneCount && s.hops > 0;
  return s;
}

std::vector<PathResult> schedulePaths(const Signal& l, const Signal& r) {
  // Counts 256-frame calls, which matches the call size of the ramp path: with 1000 calls,
  // separation is 1 at call 0, 0 at call 500 and 0.998 at call 999.
  const int bigN = int(std::min(l.size(), r.size()) / kHop);
  struct Path {
    const char* name;
    int frames;
    Schedule each;
  };
  const std::vector<Path> paths = {
      {"separation 0", 256, [](int, ExtractionBus&) { return 0.0f; }},
      {"separation ramping 1\u21920\u21921", 256,
       [bigN](int i, ExtractionBus&) { return std::fabs(float(1.0 - 2.0 * i / bigN)); }},
      {"Trifield/B31 toggled mid-run (sep 1)", 256,
       [](int i, ExtractionBus& bus) {
         // The periods of 100 and 150 calls differ so that the switches meet in all four
         // combinations: neither at 0–99, Trifield alone at 100–149, both at 150–199, B31 alone at
         // 200–299.
         bus.trifieldOn.store((i / 100) % 2 == 1);
         bus.b31Flag.store((i / 150) % 2 == 1);
         return 1.0f;
       }},
      {"statistics off for calls 200\u2013399 (sep 1)", 256,
       [](int i, ExtractionBus& bus) {
         bus.sceneStatsOn.store(!(i >= 200 && i <= 399));
         return 1.0f;
       }},
      {"4096-frame calls (sep 0.7)", 4096, [](int, ExtractionBus&) { return 0.7f; }},
      {"300-frame calls, underruns (sep 0.7)", 300, [](int, ExtractionBus&) { return 0.7f; }},
  };
  std::vector<PathResult> out;
  for (const Path& p : paths) {
    const ScheduleResult s = twelveSchedule(l, r, p.frames, p.each);
    out.push_back({p.name, s.equal, s.lanes, s.hops});
  }
  return out;
}

// Lanes are summed with their weights before squaring, so correlated lanes can cancel; this is
// what makes a residual measurable. A negative start is clamped to 0, and a start past the end
// gives 0.
double comboEnergy(const Run& run, const Combo& combo, int from) {
  const size_t n = run.lanes.empty() ? 0 : run.lanes[0].size();
  double e = 0;
  for (size_t a = size_t(std::max(from, 0)); a < n; ++a) {
    double y = 0;
    for (const auto& [lane, w] : combo) y += w * double(run.lanes[size_t(lane)][a]);
    e += y * y;
  }
  return e;
}

// Projects the combination onto the source delayed by kLatency. The gain is the least-squares
// factor syx / sss and ignores uncorrelated output, whereas db compares total energies: y = 0.5 s
// gives 0.5 and about -6.02 dB. The start must be at least kLatency, because a - kLatency is
// unsigned. A silent source or an empty range gives a NaN gain.
Gain comboGain(const Run& run, const Combo& combo, const Signal& src, int from) {
  const size_t end = std::min(src.size() + size_t(kLatency), run.lanes[0].size());
  double syx = 0, syy = 0, sss = 0;
  for (size_t a = size_t(from); a < end; ++a) {
    double y = 0;
    for (const auto& [lane, w] : combo) y += w * double(run.lanes[size_t(lane)][a]);
    const double s = double(src[a - kLatency]);
    syx += y * s;
    syy += y * y;
    sss += s * s;
  }
  Gain g;
  g.gain = (sss == 0 || size_t(from) >= end) ? kNaN : syx / sss;
  g.db = 10 * std::log10(std::max(syy, 1e-300) / std::max(sss, 1e-300));
  return g;
}

// Measures how far the lanes are from summing back to PL and PR, in dB relative to their joint
// energy. PL and PR enter with weight -1, so perfect reconstruction leaves zero energy and reads
// as minus infinity.
Cons conservation(const Run& run, int from) {
  const double eIn = std::max(comboEnergy(run, {{kPL, 1}}, from) + comboEnergy(run, {{kPR, 1}}, from), 1e-300);
  auto level = [&](const Combo& c) {
    const double e = comboEnergy(run, c, from);
    return e > 0 ? 10 * std::log10(e / eIn) : -std::numeric_limits<double>::infinity();
  };
  Combo l = {{kDL, 1}, {kPL, -1}}, r = {{kDR, 1}, {kPR, -1}}, rr = {{kDR, 1}, {kPR, -1}};
  for (int k = -2; k <= 2; ++k) {
    // Sector k is weighted 1 - t into left and 1 + t into right: k = -2 gives 2 and 0, k = 0 gives
    // 1 and 1, k = 1 gives 0.5 and 1.5. r takes the R-frame copies, while rr feeds the right side
    // from the L-frame lanes.
    const double t = tK[size_t(k + 2)];
    l.push_back({sectorLane(k), 1 - t});
    r.push_back({sectorLaneR(k), 1 + t});
    rr.push_back({sectorLane(k), 1 + t});
  }
  Cons c;
  c.l = level(l);
  c.r = level(r);
  c.rRendered = level(rr);
  c.todayL = level({{kSC, 1}, {kSL, 1}, {kPL, -1}});
  c.todayR = level({{kSC, 1}, {kSR, 1}, {kPR, -1}});
  return c;
}

double inputEnergy(const Run& run, int from) {
  // A run with nothing beyond the latency reports 1, not 0, which keeps the result usable as a
  // divisor; a longer silent run still gives 0.
  if (run.lanes.empty() || run.lanes[0].size() <= size_t(kLatency)) return 1;
  return comboEnergy(run, {{kPL, 1}}, from) + comboEnergy(run, {{kPR, 1}}, from);
}

double dFraction(const Run& run, int from) {
  const double d = comboEnergy(run, {{kDL, 1}}, from) + comboEnergy(run, {{kDR, 1}}, from);
  const double p = comboEnergy(run, {{kPL, 1}}, from) + comboEnergy(run, {{kPR, 1}}, from);
  return d / std::max(p, 1e-300);
}

std::string fmtDB(double x) {
  // Has to precede the finiteness test, which would otherwise turn minus infinity into the dash
  // used for NaN and plus infinity.
  if (x == -std::numeric_limits<double>::infinity()) return "\u2212\u221e (exact 0)";
  if (!std::isfinite(x)) return "\u2014";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

Signal scaled(const Signal& x, float g) {
  Signal y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * g;
  return y;
}

// Iterates the mask recursion for one constant coherence from 0, in single precision. Without b31
// the expansion feeds back into every smoothing step; with b31 smoothing settles first and
// expansion is applied once.
double maskReplica(double coherence, float w, bool b31) {
  const float a = float(coherence);
  const float release = 1.0f - 0.9f;
  // Rising moves half the gap per step, falling about a tenth: towards coherence 1 the first
  // values are 0.5 and 0.75 before any expansion.
  auto smooth = [&](float h) { return h < a ? 0.5f * a + 0.5f * h : release * a + 0.9f * h; };
  auto expand = [&](float h) {
    if (!(w > 0.001f)) return h;
    float e;
    // Both branches meet at 0.45, and 0, 0.45 and 1 stay fixed while other values are pushed away
    // from 0.45: 0.225 becomes 0.1125 and 0.725 becomes 0.8625 at w = 1.
    if (h < 0.45f) {
      const float u = h / 0.45f;
      e = 0.45f * (u * u);
    } else {
      const float u = (1.0f - h) / 0.55f;
      e = 1.0f - 0.55f * (u * u);
    }
    return h + w * (e - h);
  };
  float h = 0;
  for (int step = 0; step < 400; ++step) {
    h = smooth(h);
    if (!b31) h = std::max(expand(h), ExtractionBus::kMaskFloor);
  }
  if (b31) h = std::max(expand(h), ExtractionBus::kMaskFloor);
  return double(h);
}

// An exponent of all ones marks both infinities and NaNs, so one mask catches either.
int64_t nonFinite(const Run& run) {
  int64_t count = 0;
  for (size_t j = 12; j < run.lanes.size() && j < 24; ++j)
    for (float v : run.lanes[j])
      if ((bitsOf(v) & 0x7F800000u) == 0x7F800000u) ++count;
  return count;
}

// Seeds with the first entry, not 0, so the result is always one of the stored values.
float maxCState(const ExtractionBus::SectorBands& bands) {
  if (bands.cState.empty()) return std::numeric_limits<float>::quiet_NaN();
  float m = bands.cState[0];
  for (float v : bands.cState) m = std::max(m, v);
  return m;
}

}  // namespace SectorEval
