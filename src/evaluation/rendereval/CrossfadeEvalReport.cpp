// Section X of the layout-renderer report: the glide's constant, the cold-start timeline, the
// level of the existing devices while a join glides in and while the switch turns off, the
// zipper table and the cost of a ramping plan. Every figure is printed, none asserted.
#include <algorithm>
#include <cmath>

#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"
#include "evaluation/rendereval/LayoutRenderEvalCost.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "platform/ReportText.hpp"

namespace CrossfadeEval {

namespace {

using HarnessSelfTest::kBlockEngaged;
using HarnessSelfTest::kBlockGliding;
using HarnessSelfTest::kBlockRampFull;
using HarnessSelfTest::kBlockSecMixFull;
using HarnessSelfTest::kBlockSectorRan;
using HarnessSelfTest::kBlockSectorsReady;

// Hop length in samples; hopCount() divides the glide length by it, and headLines() prints both.
constexpr int kHop = 256;
// Input samples dropped before the delivered lanes begin. Lane index = input sample − 96,000, so
// the join at input 121,152 is lane sample 25,152, while blocks and eTrace are indexed from the
// start of the input.
constexpr int kSkip = 96000;
// X2: the join lands at the first sample of call 236; X3: the switch turns off at call 237.
constexpr int kJoinAt = 121152;
// 121,152 = 236 × 512 + 320, so this is the call that contains the join; the search for the glide
// starts here.
constexpr int kJoinCall = 236;
// 237 × 512, the next call boundary after kJoinAt.
constexpr int kOffAt = 121344;
// 100 ms windows.
constexpr int kWin = 4800;
// X5: the real glide's switch-off, the first sample of call 169.
constexpr int kCostOffAt = 86528;
// Must stay kCostOffAt / 512: costLines() uses it as an index into the per-call flags and times.
constexpr int kCostOffCall = 169;

// All of `bits` must be set in the same call. A negative `from` is raised to 0, and a mask that
// never appears gives nullopt.
std::optional<int> firstCall(const std::vector<uint8_t>& blocks, uint8_t bits, int from = 0) {
  for (int i = std::max(from, 0); i < int(blocks.size()); ++i)
    if ((blocks[std::size_t(i)] & bits) == bits) return i;
  return std::nullopt;
}

// Exact comparison is intended: e is position / N, which hits 0 and 1 exactly. The result is an
// input sample, not a call number.
std::optional<int> firstSample(const std::vector<float>& trace, float value, int from) {
  for (int j = std::max(from, 0); j < int(trace.size()); ++j)
    if (trace[std::size_t(j)] == value) return j;
  return std::nullopt;
}

// Outside the trace, or when no trace was recorded, the result is NAN, so a row can still be
// printed without reading past the end.
float traced(const X& x, int at) {
  return at >= 0 && std::size_t(at) < x.eTrace.size() ? x.eTrace[std::size_t(at)] : NAN;
}

// "L3#0" gives "L3". A key without '#' comes back whole, since find() then returns npos.
std::string uidOf(const std::string& key) { return key.substr(0, key.find('#')); }

// The lane pairs of one device, test lane then reference lane, both reaching the window's end.
std::vector<std::pair<const std::vector<float>*, const std::vector<float>*>> deviceLanes(
    const X& test, const X& ref, const std::string& uid, Window w) {
  std::vector<std::pair<const std::vector<float>*, const std::vector<float>*>> out;
  // A window that starts before the first delivered sample or is empty yields no pairs, which both
  // row builders print as a dash.
  if (w.lo < 0 || w.hi <= w.lo) return out;
  for (std::size_t i = 0; i < test.laneKeys.size() && i < test.lanes.size(); ++i) {
    const std::string& key = test.laneKeys[i];
    // Once the uid matches, equal lengths mean the key has no '#' part, so such an entry is passed
    // over.
    if (uidOf(key) != uid || key.size() == uid.size()) continue;
    const std::vector<float>* r = ref.lane(key);
    // Both lanes must reach w.hi; glideRow() and lufsRow() rely on this and index the window
    // without further checks.
    if (!r || test.lanes[i].size() < std::size_t(w.hi) || r->size() < std::size_t(w.hi)) continue;
    // The pairs point into the lanes of `test` and `ref`, so both renders must outlive the result.
    out.emplace_back(&test.lanes[i], r);
  }
  return out;
}

// The glide's hop count and N, from the same iteration glideLength() runs.
int hopCount() { return glideLength() / kHop; }

// An unasserted row shows its reason instead of a pass or fail. For the others a worst step equal
// to the floor still passes.
std::string verdict(const ZRow& r) {
  if (!r.asserted) return "(not asserted: " + r.why + ") vs";
  return r.floor >= double(r.worst) ? "≤" : "> FAIL";
}

}  // namespace

std::string callLabel(std::optional<int> k) {
  if (!k) return "never";
  return ReportText::format("%.3f s (the call from input %d)", double(kCall * *k) / kRate, kCall * *k);
}

// X0 needs only the constants. X1 and X1a need the cold-start render that caseZa() stores in the
// Zip, so without it the list ends after X0.
std::vector<std::string> headLines(const Zip& zip) {
  const int n = glideLength();
  const int w = hopCount();
  std::vector<std::string> out;
  out.push_back(ReportText::format(
      "X0. the glide: %d samples = %d hops × %d (the bus's sector fade-in to its snap, iterated in Float32 as the "
      "bus does) = %.3f s at 48 kHz (%.3f s at 44.1 kHz, %.3f s at 96 kHz: the bus's hop is in samples); e per "
      "sample 1/N = %.3e; linear (e = position / N, exact at 0 and 1); one constant for engage and disengage",
      n, w, kHop, n / 48000.0, n / 44100.0, n / 96000.0, 1.0 / n));
  if (!zip.cold) return out;

  const X& c = *zip.cold;
  const std::optional<int> a = firstCall(c.blocks, kBlockSectorRan);
  const std::optional<int> f = firstCall(c.blocks, kBlockSecMixFull);
  const std::optional<int> r = firstCall(c.blocks, kBlockSectorsReady);
  const std::optional<int> g = firstCall(c.blocks, kBlockRampFull);
  const std::optional<int> s = firstSample(c.eTrace, 1.0f, 0);
  // Time between the bus's first live call and the first call with complete lanes; NAN when either
  // was not found.
  const double lead = a && r ? double((*r - *a) * kCall) / kRate : double(NAN);
  out.push_back(
      "X1. the cold-start timeline (R5, switch on, a cold front end, no lead; per 512-frame call): the bus's sectors "
      "live after the call starting at " +
      callLabel(a) + "; the bus's fade at 1 after the call starting at " + callLabel(f) +
      "; the lanes complete (sectorsReady) and e starts at " + callLabel(r) + "; e = 1 first at input sample " +
      (s ? ReportText::format("%d (%.3f s)", *s, double(*s) / kRate) : std::string("never")) +
      "; engaged (e = 1) after the call starting at " + callLabel(g) +
      ReportText::format(
          ". Part 2's printout: the engaged path from 0.875 s (a 57 ms hand-off). The spec names sectorsLastHopLive "
          "as the start; it is already true after the first call, %.3f s before the lanes are complete (the bus's "
          "fade reaches 1 only at the second time above, and sectorsReady needs 32 whole hops after it), so the "
          "build starts e on sectorsReady — the doc's deviation 1.",
          lead));

  // The level of fully correlated content had e started with the bus's own fade still rising.
  double minLevel = 0;
  // The search starts from 0 dB, so minHop stays 0 if the level never falls below that.
  int minHop = 0;
  const std::vector<float> fade = fadeValues();
  // fade[m − 1] is the bus's fade after hop m, set against the e that a glide begun at the same
  // moment would have reached by then.
  for (int m = 1; m <= int(fade.size()); ++m) {
    const double e = double(m) / w;
    // (1 − e) + e·f rewritten as 1 − (1 − f)·e. With e = 0.5 and f = 0.5 that is 0.75, or −2.50
    // dB.
    const double level = 20 * std::log10(1 - (1 - double(fade[std::size_t(m - 1)])) * e);
    if (level < minLevel) {
      minLevel = level;
      minHop = m;
    }
  }
  out.push_back(ReportText::format(
      "X1a. arithmetic on the constants, not a render: had e started on sectorsLastHopLive, e = 1 would come %d hops "
      "(%.3f s) after it, but the engaged part would play the bus's sector lanes still fading in (secMix: the bus's "
      "own %d-hop fade); on fully correlated content (engaged ≡ shipped) the level (1 − e) + e·secMix dips to %.2f dB "
      "at hop %d (e = %.3f) before it recovers",
      w, n / 48000.0, w, minLevel, minHop, double(minHop) / w));
  return out;
}

// Pools the energy of all lanes of a device over the window before taking the ratio, so a level
// that moves from one of its lanes to another does not show as a change. Twice the reference
// energy prints as +3.01.
std::vector<std::string> glideRow(const X& test, const X& ref, const std::vector<std::string>& uids, Window w) {
  std::vector<std::string> out;
  for (const std::string& uid : uids) {
    double st = 0, sr = 0;
    for (const auto& [t, r] : deviceLanes(test, ref, uid, w)) {
      for (int k = w.lo; k < w.hi; ++k) {
        const float a = (*t)[std::size_t(k)], b = (*r)[std::size_t(k)];
        st += double(a * a);
        sr += double(b * b);
      }
    }
    // Catches both a device without usable lane pairs, whose sums stay 0, and a near-silent
    // window, where the ratio or its logarithm would be meaningless.
    if (st < 1e-12 || sr < 1e-12)
      out.push_back(uid + " —");
    else
      out.push_back(ReportText::format("%@ %+.2f", uid, 10 * std::log10(st / sr)));
  }
  return out;
}

// Cuts the same window out of both renders and prints the difference of two integrated loudness
// values, each measured over all lanes of the device together.
std::vector<std::string> lufsRow(const X& test, const X& ref, const std::vector<std::string>& uids, Window w) {
  std::vector<std::string> out;
  for (const std::string& uid : uids) {
    std::vector<std::vector<float>> ts, rs;
    for (const auto& [t, r] : deviceLanes(test, ref, uid, w)) {
      ts.emplace_back(t->begin() + w.lo, t->begin() + w.hi);
      rs.emplace_back(r->begin() + w.lo, r->begin() + w.hi);
    }
    // `ts` and `rs` grow together, so testing one is enough.
    if (ts.empty())
      out.push_back(uid + " —");
    else
      out.push_back(ReportText::format("%@ %+.2f", uid,
                                       Harness::integratedLUFS(ts, std::nullopt, 48000) -
                                           Harness::integratedLUFS(rs, std::nullopt, 48000)));
  }
  return out;
}

std::vector<std::string> zipLines(const Zip& zip) {
  std::vector<std::string> out;
  for (const ZCase& c : zip.cases) {
    out.push_back(ReportText::format(
        "%@ %@: window delivered %d…%d%@; per lane: worst sample step against the floor (the sine's slope bound "
        "ω·max(A_shipped, A_engaged) + the glide's own slope (A_shipped + A_engaged)/N); A = RMS·√2 of the lane's "
        "steady shipped / engaged composition",
        c.id, c.name, c.window.lo, c.window.hi, c.note.empty() ? std::string() : "; " + c.note));
    for (const ZRow& r : c.rows) {
      const std::string pole = r.pole > 0 ? ReportText::format(", the 5 ms one-pole's own %.2e", r.pole) : "";
      // Marks an asserted row whose worst step exceeds the sine's own slope and so leans on the
      // extra allowance in the floor: a slope bound of 0.050, a worst step of 0.055 and a floor of
      // 0.060 pass with this note.
      const std::string bound = r.asserted && r.slope < double(r.worst) ? " — above the bare slope bound" : "";
      out.push_back(ReportText::format(
          "  %@: %.5f %@ %.5f (slope bound %.5f, the glide's own %.2e%@; A shipped %.4f, engaged %.4f; the same "
          "window with nothing changing %.5f)%@",
          r.lane, r.worst, verdict(r), r.floor, r.slope, r.ramp, pole, r.aS, r.aE, r.still, bound));
    }
  }
  return out;
}

namespace {

// Separation and leg are fixed, so the X2, X3 and X5 renders differ only in what their callers
// pass.
X renderReport(const std::vector<LayoutDev>& devs, const LayoutInput& input, const LayoutRenderOpts& o) {
  return X(LayoutRenderEval::render(devs, input, 1.0, LayoutLeg::all, o));
}

LayoutRenderOpts switchedOn(bool on) {
  LayoutRenderOpts o;
  o.on = on;
  return o;
}

struct Input {
  const char* name;
  LayoutInput input;
};

std::vector<Input> glideInputs() {
  return {{"dlg", LayoutRenderEval::programme("dlg")},
          {"the 440 Hz sine panned 10° toward L",
           LayoutRenderEval::withLead(LayoutRenderEval::sineInput(6, 10))}};
}

// X2 for one input: J2's existing devices while the joiners glide in.
void joinGlide(const Input& in, std::vector<std::string>& out) {
  const int n = glideLength();
  LayoutRenderEval::Join j2;
  for (const LayoutRenderEval::Join& j : LayoutRenderEval::joins())
    if (j.id == "J2") j2 = j;
  // Base devices first, then the joiners. `uids` is filled from the base alone, so the joiners'
  // own lanes never enter the table.
  std::vector<LayoutDev> all = j2.base;
  all.insert(all.end(), j2.join.begin(), j2.join.end());
  std::vector<std::string> uids;
  for (const LayoutDev& d : j2.base) uids.push_back(d.uid);

  // Same input and switch with no join, so any level difference in the rows comes from the join.
  const X base = renderReport(j2.base, in.input, switchedOn(true));
  LayoutRenderOpts o = switchedOn(true);
  LayoutEvent join;
  join.at = kJoinAt;
  // The event carries the complete device list after the change, not just the joiners.
  join.devs = all;
  o.events = {join};
  o.traceRamp = true;
  const X joinX = renderReport(j2.base, in.input, o);

  // The glide starts only when the plan is engaged and the bus's lanes are complete, which can be
  // later than the join, so its start is read from the render.
  const std::optional<int> i = firstCall(joinX.blocks, kBlockEngaged | kBlockSectorsReady, kJoinCall);
  if (!i) {
    out.push_back(std::string("X2 (") + in.name + "): the glide never started");
    return;
  }
  const int start = kCall * *i;
  const std::optional<int> j = firstSample(joinX.eTrace, 1.0f, start);
  out.push_back(ReportText::format(
      "X2. the J2 level glide (%@, sep 1; the join placed at input %d as B2 places it, in effect from the next call; "
      "per existing device, the join render against the base render alone, energy per 100 ms window, dB; e at the "
      "window's centre): the glide from %.3f s after the join, e = 1 from %@",
      in.name, kJoinAt, double(start - kJoinAt) / kRate,
      j ? ReportText::format("%.3f s", double(*j - kJoinAt) / kRate) : std::string("never")));
  // m runs over input samples, from two windows before the join to four windows past the glide's
  // end. Subtracting kSkip gives the lane window: the first one, at input 111,552, starts at lane
  // sample 15,552. The e trace keeps the input position.
  for (int m = kJoinAt - 2 * kWin; m + kWin <= start + n + 4 * kWin; m += kWin)
    out.push_back(ReportText::format("  %+.3f s (e %.3f): ", double(m - kJoinAt) / kRate, traced(joinX, m + kWin / 2)) +
                  joinedBy(glideRow(joinX, base, uids, {m - kSkip, m - kSkip + kWin}), ", "));
  // With no lanes the end is 0, the windows below are rejected and the rows show dashes.
  const int end = joinX.lanes.empty() ? 0 : int(joinX.lanes[0].size());
  // kJoinAt serves here as a lane index: lane sample 121,152 is input 217,152, exactly 96,000
  // samples or 2.0 s after the join. In the same way kJoinAt − 24,000 lies 72,000 samples or 1.5 s
  // after it.
  out.push_back(
      "  steady (Q11), BS.1770 per device as B2 prints it: window from 2.0 s after the join to the end " +
      joinedBy(lufsRow(joinX, base, uids, {kJoinAt, end}), ", ") +
      ReportText::format(" dB; part 2's B2 window, from 1.5 s after the join (the glide's last %.3f s now inside it; "
                         "part 2 printed L +1.30, C −0.65, R +0.55 dB there on dlg) ",
                         double(start + n - kJoinAt - 72000) / kRate) +
      joinedBy(lufsRow(joinX, base, uids, {kJoinAt - 24000, end}), ", ") + " dB");
}

// X3 for one input: R5 while the switch turns off, against shipped alone and engaged alone.
void offGlide(const Input& in, std::vector<std::string>& out) {
  const int n = glideLength();
  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs;
  std::vector<std::string> uids;
  for (const LayoutDev& d : r5) uids.push_back(d.uid);
  LayoutRenderOpts o = switchedOn(true);
  LayoutEvent off;
  off.at = kOffAt;
  off.on = false;
  o.events = {off};
  o.traceRamp = true;
  // Three renders of the same devices and input: the live switch-off, then the two steady states
  // it moves between.
  const X d = renderReport(r5, in.input, o);
  const X s = renderReport(r5, in.input, switchedOn(false));
  const X e = renderReport(r5, in.input, switchedOn(true));

  // Searching from the switch-off matters, because e is also 0 at the cold start, before the first
  // glide.
  const std::optional<int> j = firstSample(d.eTrace, 0.0f, kOffAt);
  out.push_back(ReportText::format(
      "X3. the disengage glide (%@, sep 1; R5, the switch off live at input %d; e = 0 from %@; per device, energy per "
      "100 ms window re the shipped-alone render (switch off throughout) | re the engaged-alone render, dB; e at the "
      "window's centre)",
      in.name, kOffAt, j ? ReportText::format("%.3f s after it", double(*j - kOffAt) / kRate) : std::string("never")));
  // Unlike the join table this one counts the glide from the event itself, as the way out does not
  // wait for the bus's lanes.
  for (int m = kOffAt - 2 * kWin; m + kWin <= kOffAt + n + 4 * kWin; m += kWin) {
    const Window w{m - kSkip, m - kSkip + kWin};
    // Left of the bar is the distance from the shipped render, right of it the distance from the
    // engaged one; during the glide the device leaves the second and approaches the first.
    out.push_back(ReportText::format("  %+.3f s (e %.3f): ", double(m - kOffAt) / kRate, traced(d, m + kWin / 2)) +
                  joinedBy(glideRow(d, s, uids, w), ", ") + " | " + joinedBy(glideRow(d, e, uids, w), ", "));
  }
}

}  // namespace

std::vector<std::string> costLines(int trials) {
  // At least one trial, so that each list of medians below has an entry.
  trials = std::max(trials, 1);
  LayoutInput input;
  for (const LayoutGolden::Programme& p : LayoutGolden::programmes())
    if (p.id == "dlg") input = LayoutRenderEval::withLead(LayoutRenderEval::prefix(p.input, 96000));
  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs;

  LayoutRenderOpts engaged = switchedOn(true), pinned = switchedOn(true), off = switchedOn(false),
                   glide = switchedOn(true);
  pinned.rampFreeze = 0.5f;
  LayoutEvent switchOff;
  switchOff.at = kCostOffAt;
  switchOff.on = false;
  glide.events = {switchOff};
  // Timing is on in all four, so its own cost falls on each of them alike.
  for (LayoutRenderOpts* o : {&engaged, &pinned, &off, &glide}) o->timing = true;

  std::vector<double> se, sp, so, sg, sge;
  std::size_t lastK = 0;
  // The four variants run in turn within a trial, so a slow spell of the machine does not fall on
  // one variant alone.
  for (int t = 0; t < trials; ++t) {
    const X re = renderReport(r5, input, engaged);
    const X rp = renderReport(r5, input, pinned);
    const X ro = renderReport(r5, input, off);
    const X rg = renderReport(r5, input, glide);
    const std::optional<int> full = firstCall(re.blocks, kBlockRampFull);
    // The steady part begins one call after the engaged render first reports e = 1, and the same
    // index is used for the pinned and switch-off renders. If that never happens, only call 0 is
    // left out.
    const std::size_t p = full ? std::size_t(*full) + 1 : 1;
    // The clamp keeps the start iterator inside a list that is shorter than p.
    auto steady = [p](const std::vector<uint64_t>& ns) {
      return LayoutRenderEval::medianMicros(
          std::vector<uint64_t>(ns.begin() + long(std::min(p, ns.size())), ns.end()));
    };
    se.push_back(steady(re.kernelNs));
    sp.push_back(steady(rp.kernelNs));
    so.push_back(steady(ro.kernelNs));
    std::vector<uint64_t> kg, ke;
    // Starts at the switch-off so that the engage glide of the cold start, which also ramps, is
    // not counted.
    for (int k = kCostOffCall; k < int(rg.blocks.size()) && k < int(re.kernelNs.size()) &&
                               k < int(rg.kernelNs.size());
         ++k) {
      if (!(rg.blocks[std::size_t(k)] & kBlockGliding)) continue;
      kg.push_back(rg.kernelNs[std::size_t(k)]);
      // Takes the engaged render's time for the same call number, so both lists cover the same
      // stretch of audio.
      ke.push_back(re.kernelNs[std::size_t(k)]);
    }
    lastK = kg.size();
    sg.push_back(LayoutRenderEval::medianMicros(kg));
    sge.push_back(LayoutRenderEval::medianMicros(ke));
  }
  using LayoutRenderEval::minMedianMax;
  using LayoutRenderEval::upperMiddle;
  // Takes the middle of the per-trial medians; the printed gaps are differences between these
  // values, not medians of per-trial differences.
  const double E = upperMiddle(se), P = upperMiddle(sp), O = upperMiddle(so), G = upperMiddle(sg),
               GE = upperMiddle(sge);
  return {ReportText::format(
      "X5. cost per callback (R5, sep 1, 512-frame calls = 10.67 ms of audio, the calls after the engaged render "
      "reached e = 1; per-trial median µs, %d alternating trials, min / median / max): engaged (e = 1) %@; ramping "
      "with e PINNED at 0.5 (both compositions every sample; the pin fills the call's e with a constant, without the "
      "position loop) %@; switch off %@. By medians: pinned ramping − engaged %+.1f µs, engaged − off %+.1f µs. A "
      "REAL glide (the switch off live at input %d; its %d calls with e falling, the per-sample e fill and the B1 "
      "tail test included) %@ against the engaged render's same calls %@: real glide − engaged %+.1f µs. The ramping "
      "branch IS the engaged branch (part 2 already composed the shipped terms beside the engaged ones under its 5 "
      "ms mix), plus the call's e and one multiply per sample. Wall clock, this machine; a timing line.",
      trials, minMedianMax(se), minMedianMax(sp), minMedianMax(so), P - E, E - O, kCostOffAt, int(lastK),
      minMedianMax(sg), minMedianMax(sge), G - GE)};
}

// Expects a Zip already filled by zipper(). Both inputs are built once and shared by X2 and X3; X5
// comes last and makes 15 × 4 = 60 timed renders.
std::vector<std::string> reportLines(const Zip& zip) {
  std::vector<std::string> out = headLines(zip);
  const std::vector<Input> inputs = glideInputs();
  for (const Input& in : inputs) joinGlide(in, out);
  for (const Input& in : inputs) offGlide(in, out);
  out.push_back("X4. the zipper (H73's floor; 440 Hz sine panned 10° toward L, sep 1)");
  for (const std::string& l : zipLines(zip)) out.push_back("  " + l);
  for (const std::string* l : {&zip.engageLine, &zip.holdLine, &zip.shippedLine, &zip.settleLine, &zip.raceLine})
    out.push_back("  " + *l);
  for (const std::string& l : zip.flipLines) out.push_back("  " + l);
  const std::vector<std::string> cost = costLines(15);
  out.insert(out.end(), cost.begin(), cost.end());
  return out;
}

}  // namespace CrossfadeEval
