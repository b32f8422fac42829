/*
 * Checks that switching the layout renderer on leaves the rooms it does not engage exactly as
 * recorded, and merges that with the other sections' records into one verdict. harnessCase fills a
 * GateInputs and hands it to judge, which builds no plan and renders nothing itself. The plan gate
 * compares text lines under a case key; the lane gate compares hashes and energy bits under a
 * figure key. In both, a room drawn close to a golden one is looked up under the golden room's
 * key, so it must reproduce that room's figures. Counters cover the comparisons made, while a
 * single slot keeps the first mismatch.
 */
#include "evaluation/rendereval/LayoutRenderEvalGates.hpp"

#include <algorithm>
#include <bit>
#include <set>

#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/rendereval/LayoutRenderEvalDecisions.hpp"
#include "platform/ReportText.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace LayoutRenderEval {

namespace {

// The golden run's skip.
constexpr int kGoldenSkip = 24000;

const char* yesOrNO(bool v) { return v ? "yes" : "NO"; }

// The separator goes in front of every part but the first, so an empty list gives an empty string
// and a single part comes back bare.
std::string gateJoined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// A plan case's plan with the layout switch on: unforced, no decision memory, no ramp and a new
// carried map.
std::shared_ptr<const RenderPlan> switchOnPlan(const std::vector<LayoutDev>& devs, const LayoutGolden::PlanCase& c,
                                               bool drawn) {
  // With `drawn` set, only the case's separation and tap reach the plan: presence and comp are
  // off, ambience is 0 and failedOver keeps what layoutPlanArgs gave it. Without it, the case's
  // own values are applied.
  const HarnessSelfTest::LayoutOffsets offsets = HarnessSelfTest::layoutOffsets(devs);
  const EngineState state =
      HarnessSelfTest::layoutState(devs, c.sep, drawn ? false : c.presence, drawn ? false : c.comp);
  RenderPlanArgs a = HarnessSelfTest::layoutPlanArgs(state, offsets, c.tap, true, drawn ? 0.0 : c.ambience);
  if (!drawn) a.failedOver = c.failed;
  // Written after layoutPlanArgs so that both values hold whatever it filled in. With the force
  // off, the decision alone settles whether the plan engages, which is what the not-engaged count
  // relies on.
  a.layoutRender = true;
  a.layoutForce = false;
  CarriedStates carried;
  return buildRenderPlan(a, carried, nullptr, nullptr);
}

// A key that was never recorded yields an empty line. The callers test for that before comparing,
// so a missing recording counts as a mismatch.
std::string lineOf(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Only the switch is set and the other options keep their defaults, so the comparison with the
// switch-off figures varies nothing else here.
LayoutRenderOpts switchOnOpts() {
  LayoutRenderOpts o;
  o.on = true;
  return o;
}

// The skip has to stay the golden run's own: the hashes cover every sample, so a render cut at
// another point would not match even with the same audio.
HarnessSelfTest::LayoutRenderResult goldenRender(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                                 double sep) {
  return HarnessSelfTest::layoutRenderEx(devs, input, sep, {}, 0, LayoutLeg::all, {}, kGoldenSkip, true, false,
                                         switchOnOpts());
}

}  // namespace

// Each case is planned twice from the same inputs, and the flag of layoutSnapshot picks the field
// set: the full one for fullMatch, the older one for oldMatch. `total` runs over the regular and
// the extra cases together; the drawn rooms have their own counters and are compared with regular
// recordings only.
GIDOn gIDOn(const std::map<std::string, std::string>& recorded, const std::map<std::string, std::string>& extra) {
  GIDOn g;
  // Later misses are dropped, so the order of the loops decides which key is reported: regular
  // cases first, then the extra ones, then the drawn rooms.
  auto miss = [&g](const std::string& what) {
    if (!g.firstMiss) g.firstMiss = what;
  };
  for (bool isExtra : {false, true}) {
    const std::map<std::string, std::string>& map = isExtra ? extra : recorded;
    for (const LayoutGolden::PlanCase& c : isExtra ? LayoutGolden::planCasesExtra() : LayoutGolden::planCases()) {
      ++g.total;
      const LayoutPlanSnapshot full = layoutSnapshot(*switchOnPlan(c.fixture.devs, c, false), false);
      const LayoutPlanSnapshot old = layoutSnapshot(*switchOnPlan(c.fixture.devs, c, false), true);
      const std::string want = lineOf(map, c.key);
      if (!want.empty() && LayoutGolden::planLine(c.key, full) == want)
        ++g.fullMatch;
      else
        miss(c.key);
      // A mismatch in the older field set lowers oldMatch without naming a key, so firstMiss can
      // be empty although this count falls short.
      if (!want.empty() && LayoutGolden::planLine(c.key, old) == want) ++g.oldMatch;
      if (!full.layoutEngaged) ++g.notEngaged;
    }
  }
  const std::vector<LayoutGolden::PlanCase> regular = LayoutGolden::planCases();
  for (const DrawnTwin& pair : canonDrawn()) {
    for (const LayoutGolden::PlanCase& c : regular) {
      // A drawn room is planned once for every regular case of its twin: a twin with three cases
      // adds three to drawnTotal.
      if (c.fixture.id != pair.twin) continue;
      ++g.drawnTotal;
      const LayoutPlanSnapshot s = layoutSnapshot(*switchOnPlan(pair.drawn.devs, c, true), false);
      const std::string want = lineOf(recorded, c.key);
      // The drawn plan's line is written under the twin's key, so the two texts differ only where
      // the plans' recorded fields do.
      if (!want.empty() && LayoutGolden::planLine(c.key, s) == want)
        ++g.drawnMatch;
      else
        miss(pair.drawn.id + " vs " + c.key);
    }
  }
  return g;
}

GIDOn gIDOn() { return gIDOn(LayoutGolden::recordedPlanMap(false), LayoutGolden::recordedPlanMap(true)); }

void tally(GREGOn& into, const std::map<std::string, LayoutGolden::LaneFig>& golden,
           const std::vector<LayoutGolden::LaneFig>& figs, const std::optional<std::string>& drawnId) {
  for (const LayoutGolden::LaneFig& f : figs) {
    const auto it = golden.find(f.key);
    // A key absent from the golden map is a mismatch too. Energies are compared as bit patterns,
    // which is stricter than ==: +0 and −0 differ here.
    const bool match = it != golden.end() && it->second.hash == f.hash &&
                       std::bit_cast<uint64_t>(it->second.energy) == std::bit_cast<uint64_t>(f.energy);
    // Counted whether or not the figure matches, so total minus matched is the number of misses.
    // firstMiss is shared by the golden and the drawn rooms.
    ++(drawnId ? into.drawnTotal : into.total);
    if (match)
      ++(drawnId ? into.drawnMatched : into.matched);
    else if (!into.firstMiss)
      into.firstMiss = drawnId ? *drawnId + " vs " + f.key : f.key;
  }
}

std::map<std::string, LayoutGolden::LaneFig> goldenFigures(const std::vector<LayoutGolden::CaseRun>& runs) {
  std::map<std::string, LayoutGolden::LaneFig> out;
  for (const LayoutGolden::CaseRun& run : runs)
    for (const LayoutGolden::LaneFig& f : run.figs) out[f.key] = f;
  return out;
}

// A kept golden run spares rendering the switch-off reference again. The golden rooms are then
// rendered at every separation, the drawn rooms at separation 1 only.
GREGOn gREGOn() {
  const std::optional<std::vector<LayoutGolden::CaseRun>>& kept = LayoutGolden::lastRun();
  const std::map<std::string, LayoutGolden::LaneFig> golden =
      goldenFigures(kept ? *kept : LayoutGolden::runAll(false));
  const std::vector<LayoutGolden::Programme> progs = LayoutGolden::programmes();
  GREGOn g;
  for (const LayoutGolden::Fixture& fx : LayoutGolden::fixtures()) {
    for (const LayoutGolden::Programme& p : progs) {
      for (double sep : LayoutGolden::separations) {
        const HarnessSelfTest::LayoutRenderResult r = goldenRender(fx.devs, p.input, sep);
        // An LF block in the result is taken as the sign that the plan engaged. One such render
        // fails the gate even if its lanes match.
        if (r.lfBlock) g.anyEngaged = true;
        tally(g, golden, LayoutGolden::figures(fx, p, sep, r.lanes, false), std::nullopt);
      }
    }
  }
  for (const DrawnTwin& pair : canonDrawn()) {
    const auto twin = std::find_if(LayoutGolden::fixtures().begin(), LayoutGolden::fixtures().end(),
                                   [&](const LayoutGolden::Fixture& f) { return f.id == pair.twin; });
    // A pair whose twin is not among the fixtures is passed over and adds nothing to the drawn
    // total.
    if (twin == LayoutGolden::fixtures().end()) continue;
    for (const LayoutGolden::Programme& p : progs) {
      const HarnessSelfTest::LayoutRenderResult r = goldenRender(pair.drawn.devs, p.input, 1.0);
      if (r.lfBlock) g.anyEngaged = true;
      // The figures are built with the twin's fixture so that their keys find the twin's goldens.
      // The drawn room's id only selects the drawn counters and labels a miss.
      tally(g, golden, LayoutGolden::figures(*twin, p, 1.0, r.lanes, false), pair.drawn.id);
    }
  }
  return g;
}

// The detail and the table are written whatever the verdict, so a failing run still shows its
// figures.
GateResult judge(const GateInputs& in) {
  const GIDOn& gid = in.gid;
  const GREGOn& greg = in.greg;
  const int carriedPass =
      int(std::count_if(in.carried.begin(), in.carried.end(), [](const Carried& c) { return c.passes(); }));
  const int glidesPass =
      int(std::count_if(in.glides.begin(), in.glides.end(), [](const Glide& g) { return g.passes(); }));
  const bool carriedAll = carriedPass == int(in.carried.size());
  const bool glidesAll = glidesPass == int(in.glides.size());
  // Compared as sets: order and repeats do not matter, but a declared flip that did not happen
  // fails just as an undeclared one does.
  const bool flipsDeclared =
      std::set<std::string>(in.add.flips.begin(), in.add.flips.end()) == AddRows::declaredFlips();
  const bool bothEngaged = in.r5.engaged && in.r4.engaged;

  GateResult out;
  // The fixed counts tie the verdict to the present fixtures: 35 plans and 420 lanes must be
  // compared, so a new golden case needs these numbers changed. The `> 0` tests keep 0 of 0 from
  // passing when nothing was compared. differsAtC1 has a similar role for the continuity limits,
  // which a renderer that changes nothing would also meet. A NaN worst value fails as well,
  // because NaN <= 1e-6 is false.
  out.pass = gid.total == 35 && gid.fullMatch == 35 && gid.oldMatch == 35 && gid.notEngaged == 35 &&
             gid.drawnTotal > 0 && gid.drawnMatch == gid.drawnTotal &&
             greg.total == 420 && greg.matched == 420 && greg.drawnTotal > 0 &&
             greg.drawnMatched == greg.drawnTotal && !greg.anyEngaged &&
             in.cont.c0Worst <= 1e-6 && in.cont.sep0Worst <= 1e-6 && in.cont.engagedAll &&
             in.cont.differsAtC1 > 0 && in.cont.deterministic && in.cont.finite &&
             in.pairsClosed == in.pairsTotal && bothEngaged &&
             in.lf.engaged && in.lf.changed == in.lf.total && in.lf.total > 1 &&
             in.add.lanes > 0 && in.add.identical + in.add.retired == in.add.lanes && flipsDeclared &&
             in.b2.liveChecked > 0 && in.b2.liveIdentical == in.b2.liveChecked && in.b2.liveBad.empty() &&
             carriedAll && in.conv.ok && glidesAll;

  std::string& d = out.detail;
  d = ReportText::format(
      "G-ID switch on, canonical fixtures: %d/%d plans equal the recorded fingerprints (full field set %d/%d, "
      "pre-part-2 field set %d/%d; not engaged %d/%d; the layout fields append nothing while not engaged, so the "
      "constants were NOT re-recorded), drawn within 2° of ITU %d/%d plans equal their role twins'; ",
      gid.fullMatch, gid.total, gid.fullMatch, gid.total, gid.oldMatch, gid.total, gid.notEngaged, gid.total,
      gid.drawnMatch, gid.drawnTotal);
  d += ReportText::format(
      "G-REG switch on: %d/%d golden lanes bit for bit (hash of every sample + energy bits vs H65's run), drawn "
      "canonical rooms %d/%d lanes equal their twins' goldens, no plan engaged: %@; ",
      greg.matched, greg.total, greg.drawnMatched, greg.drawnTotal, yesOrNO(!greg.anyEngaged));
  d += ReportText::format(
      "B1 carried state (R5 engaged, then a transition on the same device state; reference = the same render with "
      "the carried layout state cleared by hand): %d/%d scenarios bit for bit from the first sample with engaged "
      "state carried into the transition: %@; ",
      carriedPass, int(in.carried.size()), yesOrNO(carriedAll));
  // The identical and the retired lanes must add up to all lanes: with 40 lanes and 3 retired, 37
  // have to be identical. When the flips are not the declared ones, those that were seen are
  // listed after the NO.
  d += ReportText::format(
      "additive along the live plan path (unforced; the joined plan built with the base plan's decision memory): %d "
      "existing front lanes over the joins where both plans engage, W rows and routing bit-identical %d, decision "
      "1's phantom retirement %d (the S0 share leaves the phantom block; the entry was > 0 on %d), any other change 0 "
      "required; engaged-flag identity (flips only on the gate-opening joins J2 and J7, false → true; never true → "
      "false on a join): %@; ",
      in.add.lanes, in.add.identical, in.add.retired, in.add.retiredPositive,
      flipsDeclared ? std::string("yes") : "NO: " + gateJoined(in.add.flips, ", "));
  d += ReportText::format(
      "the same joins on the live render (sep 1, dlg; the join mid-render on the live plan path against the base "
      "render alone): %d/%d existing devices' lanes bit for bit from the first sample, decision 1's phantom "
      "retirement apart (%@); ",
      in.b2.liveIdentical, in.b2.liveChecked, gateJoined(in.b2.liveDeclared, ", "));
  std::vector<std::string> levels;
  for (const JoinLive::Level& l : in.b2.j2) levels.push_back(ReportText::format("%@ %+.2f dB", l.uid, l.db));
  // An event without a time reads "never"; 0.25 reads "0.250 s".
  auto seconds = [](const std::optional<double>& s) {
    return s ? ReportText::format("%.3f s", *s) : std::string("never");
  };
  d += "PRINTED, not asserted — J2 on the live render (sep 1, dlg; the window from 2.0 s after the join, past the "
       "crossfade's glide, which runs from " +
       seconds(in.b2.j2HandOff) + " to e = 1 within the call ending " + seconds(in.b2.j2One) +
       " after the join): " + gateJoined(levels, ", ") +
       " — the existing devices' levels move at a join (now a glide, not a step): an ADDITIVE violation pending the "
       "owner's ruling (Q11); ";
  d += ReportText::format(
      "sepC continuity where today's S0 carriers equal the tent's (a C device at 0°): c = 0 (ceiling 0) max |engaged "
      "− shipped| %.1e (T3 forced, R5; sep 1 and 0.5; ≤ 1e-6), separation 0 %.1e (R5, R4, T3 forced; ≤ 1e-6), every "
      "engaged render on the layout path before its window: %@, engaged ≠ shipped at c free (R5 sep 1, max |Δ| %.3f "
      "> 0): %@; PRINTED, not asserted — R4 (no C) at c = 0 differs by %.2e (the outer pair stops carrying the "
      "phantom): an OPEN owner question; ",
      in.cont.c0Worst, in.cont.sep0Worst, yesOrNO(in.cont.engagedAll), in.cont.differsAtC1,
      yesOrNO(in.cont.differsAtC1 > 0), in.cont.fourC0);
  // in.t3 serves this text only and has no part in the pass, unlike R5 and R4, which must both be
  // engaged.
  d += ReportText::format(
      "coverage gate (fresh decisions): closed on %d/%d pair fixtures, open on R5 (min %.3f) and R4 (min %.3f): %@; "
      "the spec's {L −40°, C 0°, R +40°} computes min %.3f (cover %@), closed under the tent law and Q9 (DEVIATION: "
      "printed, not asserted); ",
      in.pairsClosed, in.pairsTotal, in.r5.coverMin, in.r4.coverMin, yesOrNO(bothEngaged), in.t3.coverMin,
      fmtV(in.t3.cover, "%.2f"));
  d += ReportText::format(
      "routing glides (J1 live, C fail and heal inside R5, C out of and back into the centre band, a ctr lane leaving "
      "it, a C-only device's frame flip −10° → +10°; both plans engaged): %d/%d transitions with every existing "
      "lane's worst step within the sine's slope bound plus two 5 ms glide steps and 1e-5: %@; ",
      glidesPass, int(in.glides.size()), yesOrNO(glidesAll));
  d += "the Store's stage-to-angle conversion: " + in.conv.headline + "; ";
  // Of the G-DIR record only the headline is used: the pointing errors are shown and do not decide
  // the pass.
  d += ReportText::format(
      "lf fingerprint sensitivity %d/%d (by construction); two engaged renders bit-identical: %@; finite: %@. "
      "PRINTED: %@. H-add, the zipper, the timelines, DSP-class parity, the C2 table, the constants and cost: "
      "RENDER_EVAL=1",
      in.lf.changed, in.lf.total, yesOrNO(in.cont.deterministic), yesOrNO(in.cont.finite), in.gdir.headline);
  // Both tails appear only after a miss, so the detail of a passing run ends with the segment
  // above.
  if (gid.firstMiss) d += "; G-ID first mismatch " + *gid.firstMiss;
  if (greg.firstMiss) d += "; G-REG first mismatch " + *greg.firstMiss;

  for (const std::string& l : in.add.lines) out.table.push_back("    " + l);
  for (const std::string& l : in.b2.lines)
    if (!l.starts_with("---") && !l.starts_with("  ")) out.table.push_back("    " + l);
  for (const Carried& c : in.carried) out.table.push_back("    B1 " + carriedLine(c));
  // Carried cases are listed whether they pass or not, glides only when they fail, so a run with
  // all glides passing adds no glide rows.
  for (const Glide& g : in.glides)
    if (!g.passes())
      for (const std::string& l : glideLines({g})) out.table.push_back("    " + l);
  return out;
}

GateResult harnessCase() {
  GateInputs in;
  in.gid = gIDOn();
  in.greg = gREGOn();
  in.add = additiveRows();
  in.b2 = joinLive(false);
  in.cont = continuity();
  // Replaces the default of 6 with the real size, so pairsClosed == pairsTotal asks that every
  // pair room keeps its gate closed, whatever their number.
  in.pairsTotal = int(pairs().size());
  for (const Fix& p : pairs())
    if (!decide(p.devs).status.gateOpen) ++in.pairsClosed;
  in.r5 = decide(five().devs).status;
  in.r4 = decide(four().devs).status;
  in.t3 = decide(three().devs).status;
  in.lf = HarnessSelfTest::layoutLfSensitivity(five().devs, false);
  in.gdir = gDir({1.0}, false);
  in.carried = carriedFloors();
  in.glides = glides();
  in.conv = storeConversion();
  return judge(in);
}

}  // namespace LayoutRenderEval
