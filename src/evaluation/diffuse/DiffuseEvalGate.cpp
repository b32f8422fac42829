// DiffuseEval's golden regression with every step-5 bit on and the diffuse stage's harness gate:
// the step-5 stage lives only inside the engaged path, so no golden room may change with the bits
// set; the gate judges that and the records of sections A and E to I in one verdict, detail and
// table.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalGates.hpp"
#include "platform/ReportText.hpp"

namespace DiffuseEval {

namespace {

using detail::join;
using ReportText::format;

constexpr int kGoldenSkip = 24000;

// Sets all three step-5 bits whatever on says, so the off arm also proves that the bits do nothing
// while the switch is off. The remaining arguments are the same for each call, which leaves room,
// programme, separation and switch as the only variables.
HarnessSelfTest::LayoutRenderResult goldenRender(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                                 double sep, bool on) {
  LayoutRenderOpts o;
  o.on = on;
  o.step5 = 7;
  return HarnessSelfTest::layoutRenderEx(devs, input, sep, {}, 0, LayoutLeg::all, {}, kGoldenSkip, true, false, o);
}

}  // namespace

// Renders the golden rooms with the switch off and then on, then the drawn rooms under the names
// of their canonical twins, and tallies each lane's figures against the golden ones. It only
// counts; the expected totals are checked in harnessCase.
GREG5 gREG5() {
  const std::optional<std::vector<LayoutGolden::CaseRun>>& kept = LayoutGolden::lastRun();
  // The figures of an earlier golden run are reused when there is one. Otherwise the whole golden
  // set is rendered here first, which makes this call much longer.
  const std::map<std::string, LayoutGolden::LaneFig> golden =
      LayoutRenderEval::goldenFigures(kept ? *kept : LayoutGolden::runAll(false));
  const std::vector<LayoutGolden::Programme> progs = LayoutGolden::programmes();
  GREG5 g;
  // Tallies into a fresh record and adds the result to whichever pair of counters the caller
  // passes. firstMiss is written once only, with a prefix naming the arm, so later mismatches
  // raise the gap between total and matched but do not replace the text.
  const auto count = [&](int& total, int& matched, const std::vector<LayoutGolden::LaneFig>& figs,
                         const std::string& missPrefix) {
    LayoutRenderEval::GREGOn tally;
    LayoutRenderEval::tally(tally, golden, figs, std::nullopt);
    total += tally.total;
    matched += tally.matched;
    if (!g.firstMiss && tally.firstMiss) g.firstMiss = missPrefix + *tally.firstMiss;
  };
  for (bool on : {false, true}) {
    for (const LayoutGolden::Fixture& fx : LayoutGolden::fixtures()) {
      for (const LayoutGolden::Programme& p : progs) {
        for (double sep : LayoutGolden::separations) {
          const HarnessSelfTest::LayoutRenderResult r = goldenRender(fx.devs, p.input, sep, on);
          // A low-frequency block in the result is taken as the sign that the engaged path ran.
          // One such room in any arm is enough to fail the gate, even if its lanes match.
          if (r.lfBlock) g.anyEngaged = true;
          count(on ? g.onTotal : g.offTotal, on ? g.onMatched : g.offMatched,
                LayoutGolden::figures(fx, p, sep, r.lanes, false), on ? "on " : "off ");
        }
      }
    }
  }
  for (const LayoutRenderEval::DrawnTwin& pair : LayoutRenderEval::canonDrawn()) {
    // The begin and end of this search come from separate calls, and the iterator is used after
    // them, so fixtures() has to hand out the same container each time.
    const auto twin = std::find_if(LayoutGolden::fixtures().begin(), LayoutGolden::fixtures().end(),
                                   [&](const LayoutGolden::Fixture& f) { return f.id == pair.twin; });
    // A pair without a golden twin has nothing to be compared with and adds nothing to drawnTotal.
    // harnessCase asks for a total above 0, so the comparison can't pass by being empty.
    if (twin == LayoutGolden::fixtures().end()) continue;
    for (const LayoutGolden::Programme& p : progs) {
      const HarnessSelfTest::LayoutRenderResult r = goldenRender(pair.drawn.devs, p.input, 1.0, true);
      if (r.lfBlock) g.anyEngaged = true;
      // The lanes come from the drawn room, but the figures are labelled with the twin's fixture,
      // so they are looked up under the twin's golden entries. A match means the drawn room sounds
      // exactly like the canonical one.
      count(g.drawnTotal, g.drawnMatched, LayoutGolden::figures(*twin, p, 1.0, r.lanes, false),
            pair.drawn.id + " as ");
    }
  }
  return g;
}

// Turns the allocation record into a verdict. The zero count is demanded only when the hook was in
// place and the DRC debug flag is off; otherwise the rule passes and its text says NOT ASSERTED,
// so a pass alone does not prove zero allocations.
AllocRule allocRule(const Alloc& a) {
  AllocRule r;
  r.asserted = a.hooked && !a.drcDebug;
  r.pass = !r.asserted || a.allZero();
  r.text = "allocation in the callback: " + a.line +
           (r.asserted ? " (asserted: zero allocations and frees in every arm)" : " (NOT ASSERTED)");
  return r;
}

// Runs the sections one after another, reduces each to one boolean and passes only if all hold.
// The detail text is built in either case, so a failing run still shows every figure. The sections
// are called with false where they take a flag, as only their figures are needed here.
Gate harnessCase() {
  const LayoutRenderEval::GIDOn gid = LayoutRenderEval::gIDOn();
  const GREG5 greg = gREG5();
  const std::vector<FilterRow> rows = filterRows();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // With no rows the gain and length start at infinity, which is over both limits, so an empty
  // list fails and also prints visibly absurd figures.
  double worstGain = rows.empty() ? inf : 0, longest = rows.empty() ? inf : 0, after = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const FilterRow& r = rows[i];
    worstGain = std::max({worstGain, std::fabs(r.gainDB), std::fabs(r.gainBandDB)});
    longest = std::max(longest, r.lengthMs);
    // The first row seeds the maximum because levels in dB are usually negative: starting from 0,
    // rows at −80 and −65 would report 0 instead of −65.
    after = i == 0 ? r.afterDB : std::max(after, r.afterDB);
  }
  const Cons cons = conservation(false);
  const Floor fl = floor(false);
  const Add add = additivity(false);
  const Cont cont = continuity(false);
  const Rail rl = rail();
  const Alloc al = alloc();
  const AllocRule allocation = allocRule(al);

  // The counts are exact, not minimums. A plan that is lost or added changes total and fails the
  // gate even if all the others match, so a change to the canonical set has to be carried through
  // here.
  const bool gidOK = gid.total == 35 && gid.fullMatch == 35 && gid.oldMatch == 35 && gid.notEngaged == 35 &&
                     gid.drawnTotal > 0 && gid.drawnMatch == gid.drawnTotal;
  // As with the plans, both arms must yield exactly 420 lanes, which catches a room or lane that
  // silently drops out. The drawn rooms only need a non-empty total with every lane matched.
  const bool gregOK = greg.offTotal == 420 && greg.offMatched == 420 && greg.onTotal == 420 &&
                      greg.onMatched == 420 && greg.drawnTotal > 0 && greg.drawnMatched == greg.drawnTotal &&
                      !greg.anyEngaged;
  const bool decorrelatorsOK = !rows.empty() && worstGain <= 0.1 && longest < 30;
  // The measured count guards against a worst value that no render ever updated. The ≥ 1 tests in
  // the other conditions serve the same purpose.
  const bool busOK = cons.measured >= 1 && cons.worst <= -60;
  // Three claims together: at the fixed level nothing changes, the gains follow the law, and a
  // forced floor alters every floor lane but no other. The linear bound counts only with the
  // limiter at exactly 1. otherLinearWorst and the fallen bands are left out on purpose and merely
  // printed.
  const bool floorOK = fl.fixedCases >= 1 && fl.fixedBitForBit == fl.fixedCases && fl.floorLanes >= 1 && fl.lawOK &&
                       fl.forcedLanes >= 1 && fl.forcedChanged == fl.forcedLanes && fl.linearLanes >= 1 &&
                       fl.linearLimiterMin == 1.0f && fl.forcedLinearWorst <= 1e-5 && fl.forcedFront >= 1 &&
                       fl.forcedFrontIdentical == fl.forcedFront;
  // The last term is a balance: each live observation must be either checked or declared apart.
  // With 10 observed and 2 declared, exactly 8 must have been checked, so none can go missing
  // unnoticed.
  const bool addOK = add.planLanes >= 1 && add.planIdentical == add.planLanes && add.planBad.empty() &&
                     add.liveChecked >= 1 && add.liveIdentical == add.liveChecked && add.liveBad.empty() &&
                     add.liveObserved == add.liveChecked + int(add.liveDeclared.size());
  const bool sep0OK = cont.sep0Worst <= 1e-6 && cont.engagedAll && cont.deterministic && cont.finite;
  // defaultBits must be 0 because the rail describes a fresh front end; with a bit set by default,
  // the comparison would no longer be about the app's own configuration.
  const bool railOK = rl.defaultBits == 0 && rl.cases >= 1 && rl.bitForBit == rl.cases && rl.engagedAll;

  const auto yes = [](bool b) { return b ? "yes" : "NO"; };
  Gate g;
  g.pass = gidOK && gregOK && decorrelatorsOK && busOK && floorOK && addOK && sep0OK && railOK && allocation.pass;
  g.detail =
      format("G-ID switch on, canonical fixtures (the plan never reads the front end's step-5 bits): %d/%d plans equal "
             "the recorded fingerprints (full %d/%d, pre-part-2 %d/%d, not engaged %d/%d), drawn within 2° %d/%d; ",
             gid.fullMatch, gid.total, gid.fullMatch, gid.total, gid.oldMatch, gid.total, gid.notEngaged, gid.total,
             gid.drawnMatch, gid.drawnTotal) +
      format("G-REG with every step-5 bit on: switch off %d/%d, switch on %d/%d golden lanes bit for bit, drawn "
             "canonical rooms %d/%d, no plan engaged: %@; ",
             greg.offMatched, greg.offTotal, greg.onMatched, greg.onTotal, greg.drawnMatched, greg.drawnTotal,
             greg.anyEngaged ? "NO" : "yes") +
      format("decorrelators (%d lanes, both variants, impulse response through the kernel's routine): unity power "
             "worst |%.4f| dB (≤ 0.1 — by construction), last tap ≤ %.3f ms (< 30), band-limited energy after 30 ms ≤ "
             "%.1f dB (printed); ",
             int(rows.size()), worstGain, longest, after) +
      format("bus identity (H70's; blind to step 5: sectors + D rebuild the input, which no step-5 term enters) on the "
             "engaged step-5 renders (R5, sep 1; uncorrelated noise, dlg) worst %.1f dB re input (≤ −60); the step-5 "
             "conservation term is the decorrelated feed's realised ripple against the raw D, PRINTED per lane and per "
             "band (DIFFUSE_EVAL E); ",
             cons.worst) +
      format("the floor (a documented no-op in the app: engaged ⇒ additive ⇒ every rear / height lane's own D weight 1 "
             "⇒ gain 0 for every ρ ≤ 1) never attenuates: at the fixed %.1f dB the floor adds 0 (every floor gain 0; "
             "floor bit on = off bit for bit %d/%d), the gains are the law's on %d floor lanes: %@; forced to +3.01 / "
             "+6.99 dB (gains 1, 2): %d/%d floor lanes change, front lanes bit for bit %d/%d; on the linear chain (J4+, "
             "%d floor lanes, limiter idle %.6f) the change is linear in the gain, worst %.1e re peak (≤ 1e-5: the "
             "floor scales nothing it finds); PRINTED, not asserted — F6 (low-corner excursion high-passes and B24 "
             "after the composition, the limiter idle; not isolated) %.1e re peak; bands where the realised energy "
             "fell %d of %d (only a negative cross-term between the addition and the lane's own content can lower a "
             "band; not split further); ",
             -9.8, fl.fixedBitForBit, fl.fixedCases, fl.floorLanes, yes(fl.lawOK), fl.forcedChanged, fl.forcedLanes,
             fl.forcedFrontIdentical, fl.forcedFront, fl.linearLanes, double(fl.linearLimiterMin),
             fl.forcedLinearWorst, fl.otherLinearWorst, fl.bandsFell, fl.bandsTotal) +
      format("additive: %d existing lanes over %d joins, decorrelator / D weight / floor gains bit-identical %d%@; the "
             "live joins with every step-5 bit forced on (%@): %d existing-device observations, of them %d declared "
             "apart and not checked (%@), the other %d/%d bit for bit from the first sample; PRINTED — the pair "
             "coefficient changed on %d existing lanes over the plans (relational by design: Q12); ",
             add.planLanes, int(joins().size()), add.planIdentical,
             add.planBad.empty() ? "" : " — CHANGED: " + join(add.planBad, ", "), join(liveSet(), ", "),
             add.liveObserved, int(add.liveDeclared.size()), join(add.liveDeclared, ", "), add.liveIdentical,
             add.liveChecked, add.planPairToggles) +
      format("separation 0 with step 5 against without max |Δ| %.1e (≤ 1e-6, the layout path taken: %@); two runs "
             "bit-identical: %@; finite: %@; ",
             cont.sep0Worst, yes(cont.engagedAll), yes(cont.deterministic), yes(cont.finite)) +
      format("the c = 0 rail in the app's configuration: a fresh front end's step-5 bits %d (LayoutDiffuse.appDefault: "
             "none); engaged at ceiling 0 with those bits = part 2's engaged path bit for bit %d/%d (T3 forced and R5, "
             "sep 1 and 0.5, dlg; the layout path taken: %@), against the shipped path worst %.2e (printed; H71 "
             "asserts part 2's ≤ 1e-6); ",
             int(rl.defaultBits), rl.bitForBit, rl.cases, yes(rl.engagedAll), rl.shippedWorst) +
      allocation.text +
      ". PRINTED: the comb-policy coherence, DLD / Δkurt_PI, the per-band figures and the ripple / cross-term split, "
      "the floor's added energy, the trigger decisions, c = 0 with the bits forced, the engage hand-off, the pair "
      "allpass's step, cost: DIFFUSE_EVAL=1";
  // Appended after the fixed text, so the first offender's name appears only when there was a
  // mismatch.
  if (gid.firstMiss) g.detail += "; G-ID first mismatch " + *gid.firstMiss;
  if (greg.firstMiss) g.detail += "; G-REG first mismatch " + *greg.firstMiss;
  // Picks the offending lines by the words CHANGED and DIFFERS, so the wording that additivity()
  // writes acts as an interface. Rewording it there would leave this table empty without affecting
  // pass.
  for (const std::string& line : add.lines) {
    if (line.find("CHANGED") != std::string::npos || line.find("DIFFERS") != std::string::npos) {
      g.table.push_back("    " + line);
    }
  }
  return g;
}

}  // namespace DiffuseEval
