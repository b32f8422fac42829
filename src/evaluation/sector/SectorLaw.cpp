// The sector instrument's run checks: the confidence law, discrete input (scene statistics
// switched off mid-run), the switch lifecycle, the cost per hop and the sample audit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"
#include "platform/HostClock.hpp"
#include "platform/Text.hpp"

namespace SectorEval {

namespace {

// Stands for a confidence that was never observed. It fails a test of the form !(c <= 0.5).
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kSetAbove = 0.9f;           // 0.89999998
constexpr float kClearBelow = 0.84999996f;  // one float step below the float nearest 0.85
// Leaves room for float rounding and for the small jump when the state snaps onto its target.
constexpr double kSlewTolerance = 1e-6;

// White noise in [-amp, amp): the instruments' shared stimulus generator.
Signal noise(size_t n, uint64_t seed, float amp) { return SceneEval::noise(int(n), seed, amp); }

// Bitwise view of a float, used where the sector code must hold the very value of the snapshot or
// of the other run, not a numerically equal one.
uint32_t lawBitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Limits the ceiling to 0…1. A NaN fails the first comparison and becomes 0.
float clampCeiling(float c) { return c >= 0.0f ? std::min(c, 1.0f) : 0.0f; }

// Counts each breach but keeps the text of the first three, so a systematic failure cannot flood
// the message.
void violate(CLaw& law, std::string text) {
  ++law.violations;
  if (law.first.size() < 3) law.first.push_back(std::move(text));
}

// Whether every sample of call `call` in the 12 sector-buffer lanes compares equal to 0.
bool callZero(const Run& run, int call) {
  for (int j = 12; j < kLanes; ++j) {
    // Each call delivers one hop, so call i starts at sample i · kHop. The caller must pass a call
    // that lies within the run.
    const float* s = run.lanes[size_t(j)].data() + size_t(call) * kHop;
    for (int a = 0; a < kHop; ++a)
      if (!(s[a] == 0.0f)) return false;
  }
  return true;
}

}  // namespace

// A NaN or infinite energy counts as silent, and so does an energy of exactly 1e-12, since the
// comparison is strict.
bool lawSilent(float energy) { return !std::isfinite(energy) || !(energy > 1e-12f); }

// Sorts the pan index into the zones of a gate with hysteresis, by magnitude, so left and right
// are alike: 0.95 and −0.95 set, 0.8 clears, 0.87 keeps the former state. A NaN fails both
// comparisons and is held.
GateZone lawZone(float pi) {
  const float a = std::fabs(pi);
  if (a > kSetAbove) return GateZone::set;
  if (a < kClearBelow) return GateZone::clear;
  return GateZone::held;
}

// Gives the direction in which the confidence should move from the former value p toward the
// target q. A NaN on either side counts as still.
SlewKind lawSlew(float p, float q) {
  if (std::isnan(p) || std::isnan(q)) return SlewKind::still;
  if (q > p) return SlewKind::rise;
  if (q < p) return SlewKind::fall;
  return SlewKind::still;
}

// Checks the new state c against the permitted step from p toward q. Rising from 0.2 toward 1, c
// may lie in 0.2…0.6; falling from 1 toward 0, in 0.9…1. The range includes p, so a slower step
// also passes. When still, c must equal p within the tolerance, and a NaN c fails throughout.
bool lawSlewOk(float p, float q, float c) {
  const double pd = p, qd = q, cd = c;
  switch (lawSlew(p, q)) {
    case SlewKind::rise:
      return cd >= pd - kSlewTolerance && cd <= 0.5 * pd + 0.5 * qd + kSlewTolerance;
    case SlewKind::fall:
      return cd >= 0.9 * pd + 0.1 * qd - kSlewTolerance && cd <= pd + kSlewTolerance;
    case SlewKind::still:
      break;
  }
  return std::fabs(cd - pd) <= kSlewTolerance;
}

// Builds one signal that leads the gate through its states in a fixed order: silence, a very faint
// pan, silence, a full pan, a pan in the held zone, uncorrelated noise, the held zone again and a
// strong pan to the other side.
std::pair<Signal, Signal> cLawStimulus() {
  // The segments add up to 7.8 s, and 7.8 · 48000 = 374400. Changing a duration means changing
  // this too.
  constexpr size_t n = 374400;
  const Signal x = noise(n, 0xC1A3A1, 0.1f);
  const Signal y = noise(n, 0xC1A3A2, 0.1f);
  Signal l(n, 0.0f), r(n, 0.0f);
  enum Kind { silence, panned, uncorrelated };
  struct Segment {
    double seconds;
    Kind kind;
    double p;
    float g;
  };
  // The pan of 0.87 appears twice on purpose: after the full pan the gate should be held set,
  // after the uncorrelated noise held clear. The silence after the full-scale-free faint pan lets
  // the state settle before the next onset.
  const Segment segments[] = {{0.3, silence, 0, 0},      {0.5, panned, 1, 3e-7f},
                              {2, silence, 0, 0},        {1, panned, 1, 0.1f},
                              {1, panned, 0.87, 0.1f},   {1, uncorrelated, 0, 0},
                              {1, panned, 0.87, 0.1f},   {1, panned, -0.95, 0.1f}};
  size_t at = 0;
  for (const Segment& s : segments) {
    const size_t len = size_t(int(s.seconds * 48000));
    const size_t end = std::min(at + len, n);
    if (s.kind == panned) {
      // The gains make (gl² − gr²) / (gl² + gr²) equal p. For p = 0.87 the squared shares are
      // 0.935 and 0.065. Dividing by 0.1 undoes the amplitude of x, so g is the peak level before
      // panning.
      const float gl = s.g * float(std::sqrt((1 + s.p) / 2)) / 0.1f;
      const float gr = s.g * float(std::sqrt((1 - s.p) / 2)) / 0.1f;
      for (size_t i = at; i < end; ++i) {
        l[i] = gl * x[i];
        r[i] = gr * x[i];
      }
    } else if (s.kind == uncorrelated) {
      for (size_t i = at; i < end; ++i) {
        l[i] = x[i];
        r[i] = y[i];
      }
    }
    at = end;
  }
  return {std::move(l), std::move(r)};
}

// Replays the law over a finished run: for each computed hop it derives the expected gate and
// target from the scene statistics and compares them with what the bus recorded. The bus's own
// previous state is the starting point of each step, so one bad hop is not carried into all later
// ones.
CLaw cLawWalk(const Run& run, float ceiling) {
  CLaw law;
  const float cap = clampCeiling(ceiling);
  int64_t prevHops = 0;
  bool firstHop = true;
  std::vector<bool> prevGate;
  std::vector<float> prevC;
  for (size_t i = 0; i < run.sectorHops.size() && i < run.bands.size(); ++i) {
    // The hop counter stands still on calls that computed no sectors. Such calls hold no new state
    // and are skipped.
    if (run.sectorHops[i] <= prevHops) continue;
    prevHops = run.sectorHops[i];
    ++law.hops;
    const ExtractionBus::SectorBands& sb = run.bands[i];
    const size_t nb = sb.cState.size();
    // Before the first computed hop the gate is clear and the confidence is 0 in all bands.
    if (firstHop) {
      prevGate.assign(nb, false);
      prevC.assign(nb, 0.0f);
    }
    const bool engaging = firstHop;
    firstHop = false;
    const std::optional<SceneSnapshot>* snap = i < run.snaps.size() ? &run.snaps[i] : nullptr;
    // Without a snapshot, or with another band count, there is nothing independent to judge by, so
    // the hop counts as a violation.
    if (!snap || !snap->has_value() || sb.sceneBands != int(SceneSnapshot::bandCount)) {
      violate(law, "hop " + std::to_string(i) + ": no snapshot");
      continue;
    }
    if (prevGate.size() < nb) {
      prevGate.resize(nb, false);
      prevC.resize(nb, 0.0f);
    }
    const SceneSnapshot& s = **snap;
    const int hop = int(i);
    for (size_t j = 0; j < nb; ++j) {
      const int band = int(j);
      float pi = sb.pi[j], en = sb.en[j], ic = sb.ic[j];
      // Bands shared with the scene bus must carry the snapshot's figures bit for bit. The law is
      // then judged on the snapshot's values. Bands above them have no snapshot and use the sector
      // code's own figures.
      if (j < size_t(sb.sceneBands)) {
        if (lawBitsOf(pi) != lawBitsOf(s.pi[j]) || lawBitsOf(en) != lawBitsOf(s.energy[j]) || lawBitsOf(ic) != lawBitsOf(s.ic[j]))
          ++law.sceneMismatch;
        pi = s.pi[j];
        en = s.energy[j];
        ic = s.ic[j];
      }
      const bool gate = sb.gate[j];
      const bool silent = lawSilent(en);
      const float api = std::fabs(pi);
      if (silent) {
        ++law.silent;
        // Counts silent bands whose gate was set one hop earlier, the case where silence has to
        // release it.
        if (prevGate[j]) ++law.silentAfterSet;
        if (gate) violate(law, "hop " + std::to_string(hop) + " band " + std::to_string(band) + ": gate set on a silent band");
      } else {
        switch (lawZone(pi)) {
          case GateZone::set:
            ++law.gateSet;
            if (!gate) violate(law, Text::format("hop %d band %d: |PI| %.3f > 0.9, gate clear", hop, band, double(api)));
            break;
          case GateZone::clear:
            ++law.gateClear;
            if (gate) violate(law, Text::format("hop %d band %d: |PI| %.3f < 0.85, gate set", hop, band, double(api)));
            break;
          case GateZone::held:
            ++law.held;
            // Between the thresholds the gate must equal its value on the previous computed hop.
            if (gate != prevGate[j])
              violate(law, Text::format("hop %d band %d: |PI| %.3f in 0.85\u20260.9, gate not held", hop, band, double(api)));
            break;
        }
      }
      // The target is 1 with the gate set, 0 on a silent band and the coherence figure otherwise.
      // The recorded gate is used, so a wrong gate is reported once and the slew is still judged
      // on its own.
      const float q = gate ? 1.0f : (silent ? 0.0f : ic);
      // c is the value in use, already limited by the ceiling. The slew is judged on cState, which
      // the ceiling does not touch.
      const float c = sb.c[j];
      if (!(c >= 0.0f && c <= cap))
        violate(law, Text::format("hop %d band %d: c %.4f outside [0, %.2f]", hop, band, double(c), double(cap)));
      law.cMax = std::max(law.cMax, c);
      const float cs = sb.cState[j];
      if (engaging) {
        ++law.engage;
        law.engageMax = std::max(law.engageMax, cs);
        // From 0 with a rise of one half, the first step can reach at most 0.5 · 0 + 0.5 · 1 =
        // 0.5.
        if (!(cs <= 0.5f))
          violate(law, Text::format("hop %d band %d: c %.4f > 0.5 on the first computed hop", hop, band, double(cs)));
      }
      const float p = prevC[j];
      const bool ok = lawSlewOk(p, q, cs);
      switch (lawSlew(p, q)) {
        case SlewKind::rise:
          ++law.rise;
          if (!ok)
            violate(law, Text::format("hop %d band %d: rise c %.6f \u2192 %.6f (q %.6f) outside [c, 0.5c + 0.5q]", hop,
                                      band, double(p), double(cs), double(q)));
          break;
        case SlewKind::fall:
          ++law.fall;
          if (!ok)
            violate(law, Text::format("hop %d band %d: fall c %.6f \u2192 %.6f (q %.6f) outside [0.9c + 0.1q, c]", hop,
                                      band, double(p), double(cs), double(q)));
          break;
        case SlewKind::still:
          ++law.still;
          if (!ok) violate(law, Text::format("hop %d band %d: c moved with q = c", hop, band));
          break;
      }
    }
    // Saved after the whole hop has been judged, since the checks above need the old values.
    for (size_t j = 0; j < nb; ++j) {
      prevGate[j] = sb.gate[j];
      prevC[j] = sb.cState[j];
    }
    // Counts band-hops; divided by hops it gives the number of bands in the summary.
    law.obs += int(nb);
  }
  return law;
}

// Both captures are needed: the walk reads the band state and the matching scene snapshot of each
// call.
CLaw cLawCheck(float ceiling) {
  const auto [l, r] = cLawStimulus();
  Opts o;
  o.sectorsOn = true;
  o.ceiling = ceiling;
  o.sep = 1;
  o.captureBands = true;
  o.captureSnaps = true;
  return cLawWalk(run(l, r, o), ceiling);
}

// Switches scene statistics off for calls 300 to 599 of a continuous run and records how the
// sectors stop, how their lanes drain and when they resume.
Discrete discreteCheck() {
  constexpr size_t n = 256000;
  const Signal x = noise(n, 0xD15C1, 0.1f), y = noise(n, 0xD15C2, 0.1f), z = noise(n, 0xD15C3, 0.1f);
  Signal l(n), r(n);
  // x is common to both channels at a ratio of 2 to 1, while y and z are independent, so the input
  // is partly correlated and feeds sectors as well as D.
  for (size_t i = 0; i < n; ++i) {
    l[i] = x[i] + 0.4f * y[i];
    r[i] = 0.5f * x[i] + 0.4f * z[i];
  }
  const Run rr = run(l, r, probeOpts(true), [](int i, ExtractionBus& bus) { bus.sceneStatsOn.store(!(i >= 300 && i <= 599)); });
  Discrete d;
  const int hops = int(rr.sectorHops.size());
  // A run that ends before the discrete span does is not evaluated, and the default figures are
  // returned.
  if (hops < 600) return d;
  // The hop count of the last call before the span. Any other count within the span means that
  // sectors were analysed.
  const int64_t base = rr.sectorHops[299];
  for (int i = 300; i <= 599; ++i) {
    if (rr.sectorHops[size_t(i)] != base) ++d.analysedWhileDiscrete;
    if (rr.live[size_t(i)]) ++d.liveWhileDiscrete;
  }
  for (int i = 0; i < hops; ++i)
    if (!rr.flagOn[size_t(i)]) ++d.flagReadFalse;
  // Searching backwards finds the last call with a nonzero sample; the zero stretch begins one
  // later. If call 302 is the last, the answer is 303. With no nonzero call it stays 300, and if
  // call 599 still sounds it is 600.
  d.zeroFrom = 300;
  for (int i = 599; i >= 300; --i)
    if (!callZero(rr, i)) {
      d.zeroFrom = i + 1;
      break;
    }
  // Calls 250 and 900 lie well outside the span and show that the zeros within it are not just a
  // silent run.
  d.nonzeroBefore = !callZero(rr, 250);
  for (int i = 600; i <= 999 && i < hops; ++i)
    if (rr.live[size_t(i)]) {
      d.liveAgainAt = i;
      break;
    }
  d.nonzeroAfter = hops > 900 && !callZero(rr, 900);
  // Without a resume there is no state to read, so the figure is NaN.
  d.cOnResume = d.liveAgainAt >= 0 ? maxCState(rr.bands[size_t(d.liveAgainAt)]) : kNaNf;
  return d;
}

// Compares two buses on the same input: A is engaged for the first time at engageAt, B runs from
// the start, is switched off at offAt and on again at engageAt. If switching off leaves no trace,
// both are identical from there on.
Lifecycle lifecycleOf(const Signal& l, const Signal& r) {
  Lifecycle lc;
  Opts o = probeOpts(true);
  o.sectorsOn = false;
  const Run a = run(l, r, o, [&](int i, ExtractionBus& bus) {
    if (i == lc.engageAt) bus.sectorFlag.store(true);
  });
  o.sectorsOn = true;
  const Run b = run(l, r, o, [&](int i, ExtractionBus& bus) {
    if (i == lc.offAt) bus.sectorFlag.store(false);
    if (i == lc.engageAt) bus.sectorFlag.store(true);
  });
  // First sample of the engage call. Earlier samples differ by design, as B was running and A was
  // not.
  const size_t from = size_t(lc.engageAt) * kHop;
  for (int j = 12; j < kLanes; ++j) {
    const Signal& la = a.lanes[size_t(j)];
    const Signal& lb = b.lanes[size_t(j)];
    bool differs = la.size() != lb.size();
    for (size_t s = from; !differs && s < la.size(); ++s) differs = lawBitsOf(la[s]) != lawBitsOf(lb[s]);
    if (differs) ++lc.differLanes;
  }
  lc.identical = lc.differLanes == 0;
  // Looks for the first call in the off window at which B's fade reached exactly 0.
  for (int i = lc.offAt; i < lc.engageAt && i < int(b.mix.size()); ++i)
    if (b.mix[size_t(i)] == 0.0f) {
      lc.fadeZeroFrom = i;
      break;
    }
  if (lc.fadeZeroFrom >= 0) {
    lc.zeroCalls = lc.engageAt - lc.fadeZeroFrom;
    // From that call up to the re-engage the twelve lanes must be exactly zero; each sample that
    // is not is counted.
    for (int j = 12; j < kLanes; ++j)
      for (size_t s = size_t(lc.fadeZeroFrom) * kHop; s < from && s < b.lanes[size_t(j)].size(); ++s)
        if (b.lanes[size_t(j)][s] != 0.0f) ++lc.nonzeroSamples;
  }
  lc.cEngageA = size_t(lc.engageAt) < a.bands.size() ? maxCState(a.bands[size_t(lc.engageAt)]) : kNaNf;
  lc.cEngageB = size_t(lc.engageAt) < b.bands.size() ? maxCState(b.bands[size_t(lc.engageAt)]) : kNaNf;
  lc.hopsA = a.sectorHops.empty() ? 0 : a.sectorHops.back();
  lc.hopsB = b.sectorHops.empty() ? 0 : b.sectorHops.back();
  return lc;
}

// Times one-hop calls for three arms: sectors on, off, and on with the probe. The arms alternate
// trial by trial, so slow drift of the machine falls on all of them alike. hops must be greater
// than zero because the time is divided by it.
Cost costPerHop(int hops, int trials) {
  constexpr int kWarmUp = 200;
  const size_t n = size_t(hops + kWarmUp) * kHop;
  const Signal l = noise(n, 0xC05EC1, 0.1f), r = noise(n, 0xC05EC2, 0.1f);
  Cost cost;
  for (int t = 0; t < 3 * trials; ++t) {
    const int arm = t % 3;
    // A new bus per trial keeps state from one arm out of the next.
    auto bus = std::make_unique<ExtractionBus>(48000.0);
    bus->sectorFlag.store(arm != 1);
    bus->harnessSectorProbe.store(arm == 2);
    uint64_t t0 = 0;
    for (int call = 0; call < hops + kWarmUp; ++call) {
      // The clock starts after the warm-up calls, so the start of the bus and the fade-in stay
      // mostly out of the figure.
      if (call == kWarmUp) t0 = HostClock::now();
      bus->process(l.data() + size_t(call) * kHop, r.data() + size_t(call) * kHop, kHop, 1.0f);
    }
    const uint64_t t1 = HostClock::now();
    const double us = double(t1 - t0) / 1000.0 / double(hops);
    (arm == 0 ? cost.on : arm == 1 ? cost.off : cost.probe).push_back(us);
  }
  return cost;
}

}  // namespace SectorEval
