/*
 * Measures how smoothly a glide plays and judges its trace and its record. The fade recursion
 * gives the glide length N, from which both the allowed step of e and the glide's share of each
 * lane's floor follow. A render is copied into X; amplitudes taken over windows become the floors
 * of the rows, and a row passes when its worst sample step stays within its floor. Two further
 * checks read the per-sample e trace and the per-call record words. Nothing is kept between calls,
 * so results depend on the arguments alone.
 */
#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "evaluation/common/EvalRate.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Text.hpp"
#include "evaluation/rendereval/LayoutRenderEvalZipper.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "render/LayoutEngageRamp.hpp"

namespace CrossfadeEval {

namespace {

constexpr int kHopSamples = 256;
// Bounds the loop in fadeValues(), which otherwise ends only when b equals 1 exactly.
constexpr int kMaxHops = 100000;

// The largest per-sample step of a 440 Hz sine of unit amplitude at 48 kHz: 2π·440/48,000.
constexpr double kSineStep = 0.05759586531581288;

const char* pathName(bool engaged) { return engaged ? "engaged" : "shipped"; }

}  // namespace

// With these constants b passes 0.999 on hop 135, since 0.95^134 ≈ 0.00104 and 0.95^135 ≈ 0.00098,
// so N = 135 · 256 = 34,560 samples.
std::vector<float> fadeValues() {
  std::vector<float> out;
  float b = 0;
  while (b != 1.0f && int(out.size()) < kMaxHops) {
    float gap = 1.0f - b;
    float step = gap * 0.05f;
    b = b + step;
    // Without the snap b would stall just below 1: once the gap is a few float steps wide, a
    // twentieth of it rounds away in the addition and the loop would run to kMaxHops.
    if (b > 0.999f) b = 1.0f;
    out.push_back(b);
  }
  return out;
}

int glideLength() { return int(fadeValues().size()) * kHopSamples; }

// For N = 34,560 this is about 2.89e-5 + 1e-7 = 2.90e-5 per sample.
double continuityBound() { return 1.0 / double(glideLength()) + 1e-7; }

X::X(const HarnessSelfTest::LayoutRenderResult& r)
    : lanes(r.lanes), laneKeys(r.laneKeys), blocks(r.blocks), rampPos(r.rampPos),
      eTrace(r.eTrace), lfBlock(r.lfBlock), dirtyAt(r.dirtyAt), mallocs(r.mallocs),
      kernelNs(r.kernelNs), rampRec(r.rampRec), counters(r.counters), planGens(r.planGens),
      planRows(r.planRows), kernelGens(r.kernelGens) {}

const std::vector<float>* X::lane(const std::string& key) const {
  // A key whose index has no lane also gives null, so callers need only the one check.
  for (std::size_t i = 0; i < laneKeys.size(); ++i)
    if (laneKeys[i] == key) return i < lanes.size() ? &lanes[i] : nullptr;
  return nullptr;
}

bool ZRow::within() const {
  if (!asserted) return true;
  return floor >= double(worst);  // false when either is NaN
}

double amplitude(const float* x, std::size_t n) {
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
  // A sine's peak is √2 times its RMS: peak 0.5 has mean square 0.125, and √0.125 · √2 = 0.5. The
  // result is a true peak only for a sine over about whole periods.
  return std::sqrt(sum / double(n)) * std::sqrt(2.0);
}

Amps amps(const X& x, Window w) {
  Amps out;
  for (std::size_t i = 0; i < x.laneKeys.size(); ++i) {
    const std::vector<float>& lane = x.lanes[i];
    int lo = std::max(w.lo, 0);
    // A negative hi is raised to 0 before the cast, because as an unsigned size it would become
    // huge and select the whole lane.
    int hi = int(std::min<std::size_t>(std::size_t(std::max(w.hi, 0)), lane.size()));
    out[x.laneKeys[i]] = hi > lo ? amplitude(lane.data() + lo, std::size_t(hi - lo)) : 0.0;
  }
  return out;
}

double ampDiff(const X& a, const X& b, const std::string& key, Window w) {
  const std::vector<float>* la = a.lane(key);
  const std::vector<float>* lb = b.lane(key);
  if (!la || !lb) return 0;
  int lo = std::max(w.lo, 0);
  int hi = int(std::min({std::size_t(std::max(w.hi, 0)), la->size(), lb->size()}));
  if (hi <= lo) return 0;
  std::vector<float> d(std::size_t(hi - lo));
  for (int k = lo; k < hi; ++k) d[std::size_t(k - lo)] = (*la)[std::size_t(k)] - (*lb)[std::size_t(k)];
  return std::sqrt(SepMetrics::energy(d) / double(d.size())) * std::sqrt(2.0);
}

std::vector<ZRow> rows(const X& x, const X* still, Window window, const Amps& aS, const Amps& aE,
                       const Amps& pole, const std::string& why,
                       const std::function<bool(const std::string&)>& asserted) {
  const double n = double(glideLength());
  auto value = [](const Amps& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0.0 : it->second;
  };
  std::vector<ZRow> out;
  for (std::size_t i = 0; i < x.laneKeys.size() && i < x.lanes.size(); ++i) {
    const std::string& key = x.laneKeys[i];
    const std::vector<float>& lane = x.lanes[i];
    // A lane shorter than the window gets no row instead of a clipped one, so a row's worst step
    // always covers the full window.
    if (window.hi < 0 || lane.size() < std::size_t(window.hi)) continue;
    ZRow r;
    r.lane = key;
    r.worst = LayoutRenderEval::worstStep(lane, window.lo, window.hi);
    r.aS = value(aS, key);
    r.aE = value(aE, key);
    r.pole = value(pole, key);
    r.slope = std::max(r.aS, r.aE) * kSineStep;
    // The glide adds at most |engaged − shipped| / N per sample, and the two amplitudes together
    // bound that difference. With aS = aE = 0.5, slope is about 0.0288 and ramp about 2.9e-5.
    r.ramp = (r.aS + r.aE) / n;
    r.floor = r.slope + r.ramp + r.pole;
    const std::vector<float>* s = still ? still->lane(key) : nullptr;
    r.still = s ? LayoutRenderEval::worstStep(*s, window.lo, window.hi) : NAN;
    r.asserted = asserted(key);
    r.why = why;
    out.push_back(std::move(r));
  }
  return out;
}

bool everyLane(const std::string&) { return true; }

std::function<bool(const std::string&)> devicesOf(std::vector<std::string> uids) {
  return [uids = std::move(uids)](const std::string& key) {
    // The key "L3#1" gives "L3"; a key without "#" is compared whole, since substr then takes
    // everything.
    std::string uid = key.substr(0, key.find('#'));
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
  };
}

std::function<bool(const std::string&)> l3Flag(bool flag) {
  return [flag](const std::string& key) { return flag || key.rfind("L3#", 0) != 0; };
}

std::optional<double> worstRatio(const std::vector<ZRow>& rs) {
  std::optional<double> best;
  for (const ZRow& r : rs) {
    // The lower limit on the floor keeps a silent lane from dividing by zero: worst 0 over floor 0
    // reads as 0.
    double q = double(r.worst) / std::max(r.floor, 1e-12);
    if (!best || q > *best) best = q;
  }
  return best;
}

TraceResult traceCheck(const std::vector<float>& e, Window w) {
  TraceResult r;
  // Starts at 1 at the earliest, because each step is taken against the sample before it.
  int lo = std::max(w.lo, 1);
  int hi = int(std::min<std::size_t>(std::size_t(std::max(w.hi, 0)), e.size()));
  if (hi <= lo) return r;
  const double bound = continuityBound();
  int callDir = 0;
  int lastDir = 0;
  for (int j = lo; j < hi; ++j) {
    double d = double(e[std::size_t(j)]) - double(e[std::size_t(j - 1)]);
    r.maxStep = std::max(r.maxStep, std::fabs(d));
    if (std::fabs(d) > bound) r.cont = false;
    bool callStart = j % kCall == 0;
    // The direction is forgotten at each call start, so the glide may turn between calls without
    // losing mono. The step into a call's first sample still counts for cont and for reversals.
    if (callStart) callDir = 0;
    // A flat step leaves both directions as they were, so a turn across a plateau is still found:
    // 0.4, 0.5, 0.5, 0.4 reports one reversal, at the last sample with e = 0.5.
    if (d == 0) continue;
    int s = d > 0 ? 1 : -1;
    if (lastDir != 0 && lastDir != s) r.reversals.push_back({j, e[std::size_t(j - 1)]});
    if (!callStart) {
      if (callDir == 0)
        callDir = s;
      else if (callDir != s)
        r.mono = false;
    }
    lastDir = s;
  }
  return r;
}

RecordResult recordCheck(const X& x, Window w, const std::vector<Expect>& expect) {
  const int end = int(std::min({std::size_t(std::max(w.hi, 0)), x.rampRec.size(), x.counters.size()}));
  RecordResult unmeasurable{false, "the exported record: NOT MEASURABLE"};
  // The window must hold at least one call before the first change and reach the last one;
  // otherwise the moment of change can't be seen and the result is a failure with its own text.
  if (expect.empty() || w.lo >= expect.front().k || expect.back().k >= end) return unmeasurable;
  for (const Expect& e : expect)
    if (e.k < 0 || std::size_t(e.k) >= x.counters.size()) return unmeasurable;

  auto matches = [&](const LayoutEngageRamp& rec, const Expect& e) {
    // The record holds only the masked part of the block counter, so the counter is masked the
    // same way before comparing.
    return rec.exists && rec.fromEngaged == e.from && rec.toEngaged == e.to &&
           rec.startBlock == (x.counters[std::size_t(e.k)] & LayoutEngageRamp::kBlockMask);
  };
  bool ok = true;
  for (int i = w.lo; i < end; ++i) {
    const Expect* governing = nullptr;
    // The last expectation at or before call i wins, which relies on ascending k. For a window 10
    // to 40 with k = 20 and 30, calls 20–29 are held to the first and 30–39 to the second.
    for (const Expect& e : expect)
      if (e.k <= i) governing = &e;
    LayoutEngageRamp rec = LayoutEngageRamp::decode(x.rampRec[std::size_t(i)]);
    if (!governing) {
      // Before the first change the record may say anything except the new transition, which would
      // mean it appeared too early.
      if (matches(rec, expect.front())) ok = false;
    } else if (!matches(rec, *governing)) {
      ok = false;
    }
  }

  std::string line = "the exported transition record (/state layout_glide_from / _to / _start_block): ";
  for (std::size_t n = 0; n < expect.size(); ++n) {
    const Expect& e = expect[n];
    if (n > 0) line += ", then ";
    line += Text::format("%s → %s from block %llu (the call from input %d)", pathName(e.from),
                         pathName(e.to), (unsigned long long)x.counters[std::size_t(e.k)],
                         kCall * e.k);
  }
  line += ", changing exactly there and held between and after: ";
  line += yesNo(ok);
  return {ok, line};
}

const char* yesNo(bool v) { return v ? "yes" : "NO"; }

std::string joinedBy(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace CrossfadeEval
