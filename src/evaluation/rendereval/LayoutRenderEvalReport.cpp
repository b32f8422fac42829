/*
 * Runs the evaluation's sections in a fixed order and sends each finished line to a printer. The
 * overload without arguments supplies a printer for standard output; the other one does the work.
 * Each section prints its heading, calls the function that renders and measures, then prints the
 * returned lines and a blank line. Sections are independent except that the JoinLive record made
 * in B2 is kept for F3, so B2 has to run first. Nothing is collected: the returned string is
 * empty, and a caller that wants the text must gather it in its printer.
 */
#include "evaluation/rendereval/LayoutRenderEvalReport.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include "evaluation/rendereval/CrossfadeEval.hpp"
#include "evaluation/rendereval/LayoutRenderEvalAdditive.hpp"
#include "evaluation/rendereval/LayoutRenderEvalC2.hpp"
#include "evaluation/rendereval/LayoutRenderEvalContinuity.hpp"
#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"
#include "evaluation/rendereval/LayoutRenderEvalCost.hpp"
#include "evaluation/rendereval/LayoutRenderEvalDecisions.hpp"
#include "evaluation/rendereval/LayoutRenderEvalGDir.hpp"
#include "evaluation/rendereval/LayoutRenderEvalHAdd.hpp"
#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"
#include "evaluation/rendereval/LayoutRenderEvalParity.hpp"
#include "evaluation/rendereval/LayoutRenderEvalZipper.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutDecision.hpp"

namespace LayoutRenderEval {

std::string report() {
  return report([](const std::string& line) {
    // One write per line: the line and its line feed together.
    const std::string buffer = line + "\n";
    // Flushing after every line lets a reader follow a run of several minutes, and keeps the lines
    // already made if a later section aborts the process.
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
  });
}

std::string report(const ReportLinePrinter& print) {
  // A steady clock is used because the run is long and an adjustment of the system time must not
  // distort the elapsed figure.
  const auto start = std::chrono::steady_clock::now();
  // Holds the printer by reference, which works because it is called only inside this function,
  // while `print` is alive.
  auto lines = [&print](const std::vector<std::string>& list) {
    for (const std::string& l : list) print(l);
  };

  print("RENDER_EVAL — option B, part 2: the K×N renderer behind the global switch "
        "(docs/layout-free-rendering-2026-10-18.md, \"Part 2 specification\"). Real chain, offline, synthetic "
        "programmes, one realisation each; nothing here has been listened to. Azimuths − = left unless stated; G-DIR "
        "fault labels in H68's convention (+ = left). R4 / R5 are this file's four- and five-front rooms; F1–F6 are "
        "LayoutGolden's.");
  // The thresholds come from LayoutLaw and follow the code, but the formula, the 30° base and the
  // 60° limit are typed into the text and need editing by hand if the law changes. Worked example:
  // a front lane at −16.10° has t ≈ −0.50, so a direction at t = 0 and one at t = −1 each give it
  // 2·(1 − 0.5) = 1.
  print(ReportText::format(
      "Law (provisional): t = tanφ / tan30°; W[ch,k] = 2·max(0, 1 − |t_k − t_ch|) for front lanes (|φ| ≤ 60°, L/C/R "
      "role); a centre device (|t| < %.2f, held to %.2f) takes S0 only, at 2 (Q9 default); kind offset 0° for every "
      "kind; the gate opens at coverage %.2f and, once open, closes below %.2f; canonical within %.1f°, held to "
      "%.1f°. Engaged = additive ∧ gate open ∧ not canonical. The kernel follows the PLAN (B1): a SHIPPED plan (not "
      "engaged, e = 0) plays the shipped path from its first sample; since the crossfade an engage or disengage "
      "glides over the bus's fade (section X), and a gliding plan is neither.",
      LayoutLaw::kCentreIn, LayoutLaw::kCentreOut, LayoutLaw::kGateOpen, LayoutLaw::kGateClose,
      LayoutLaw::kCanonicalInDeg, LayoutLaw::kCanonicalOutDeg));
  print("");

  // The heading goes out before the work starts, here and in the sections below, so a stalled or
  // crashed run shows which section it was in.
  print("=== K. Constants (every timing constant and threshold the doc states, from the code's own values) ===");
  lines(constantsLines());
  print("");

  print("=== A. Decisions (fresh: the plan builder's own, no previous decision; effective rows: the S0 entry is 0 "
        "where the lane's S0 share is retired) ===");
  lines(decisionLines());
  print("");

  print("=== A1. The drawn-centre rule: the centre band and the gate's hysteresis (R5 with its C device dragged), and "
        "the stage aspect ===");
  lines(centreRuleLines());
  print("");

  print("=== A2. Three-front rooms: where the gate can open (the builder's own decision, fresh, unforced), the "
        "engaged set's extents, and a gate sweep ===");
  lines(threeFrontLines());
  print("");

  print("=== B. Additive along the live plan path (unforced; the joined plan built with the base plan's decision "
        "memory, as the engine's next plan is) ===");
  // The temporary result lives until the end of the full expression, so its lines are printed
  // without being copied first.
  lines(additiveRows().lines);
  print("");

  print("=== B2. The gate-opening joins as live transitions (dlg, 5 s; the join at a block boundary on the live plan "
        "path; per existing device, the join render against the base render alone over the window from 2.0 s after "
        "the join, past the crossfade's glide) ===");
  // Kept in a variable because F3 prints the J2 glide times from it; moving this section below F
  // would mean rendering the joins a second time. `true` adds J7 and the separations 0.5 and 0.
  const JoinLive b2 = joinLive(true);
  lines(b2.lines);
  print("");

  print("=== C. Continuity: the engaged path against the shipped path (c = 0 asserted only where today's S0 carriers "
        "equal the tent's) ===");
  // The whole record is kept, not just its lines, since the determinism and finiteness verdicts
  // below come from the same renders.
  const Cont cont = continuity();
  lines(cont.lines);
  print(ReportText::format("two engaged renders (R5, dlg, sep 1) bit-identical: %@; finite: %@",
                           cont.deterministic ? "yes" : "NO", cont.finite ? "yes" : "NO"));
  print("");

  print("=== S. The Store's stage-to-angle conversion (AppStore.engineAzimuth; − = left) ===");
  const Conv conv = storeConversion();
  print(conv.headline);
  lines(conv.lines);
  print("");

  print("=== T. B1: carried engaged state never selects the engaged path (R5 engaged, then a transition on ONE "
        "carried device state; reference = the same render with the carried layout state cleared by hand at the "
        "transition) ===");
  for (const Carried& c : carriedFloors()) print(carriedLine(c));
  print("");

  print("=== D. G-DIR T1: pointing error of the engaged renderer against the role map on the same off-canonical room "
        "(pan sweep 0–45°, ten bursts; θ_E from each lane's burst RMS at the TRUE azimuths; target the tangent law on "
        "the ±30° base; err = θ_E − target; 'as drawn' = the conversion exact) ===");
  // One sweep feeds D, D2 and D3. Calling gDir again for the later parts would repeat the renders
  // and break the statement that D2 uses the same ones.
  const GDir gdir = gDir({0.5, 1.0}, true);
  lines(gdir.lines);
  print(gdir.headline);
  print("(The canonical role-map baselines are H68's own printout in HARNESS_TEST=1; they are not recomputed here.)");
  print("--- D2. δ*: the smallest fault (one device, 0.1° steps to ±45°) at which the engaged renderer's RMS error "
        "reaches the role map's, on the same renders");
  lines(gdir.deltaLines);
  print("--- D3. The stage aspect: R5 drawn as specified but every lateral truly at atan(a·tan φ) (today's conversion "
        "reads a stage of aspect a as square)");
  lines(gdir.aspectLines);
  print("");

  print("=== E. H-add: per existing device, per class (BS.1770 change of the device's lanes, dB; dlg, 5 s; legs "
        "isolated by a plan copy, the engaged rows split with them; joins J1–J7 and the specification's own fixtures "
        "HA1–HA5) ===");
  print("Additive apart from three declared changes: decision 1's phantom retirement, the pair trigger, and the "
        "bracket re-pan (every sector direction's weights sum to 1 over the lanes bracketing it, so a joiner inside "
        "a direction's bracket, or beyond the lane that held it outside the lanes' span, takes its linear share from "
        "them: adding it on top would play the direction twice at two places; at separation 0 the bit-identity check "
        "holds)");
  // With `true` all twelve join cases run; without it only J1 and J3 would, and the totals below
  // would cover just those.
  const HAdd h = hAdd(true);
  lines(h.lines);
  // The arguments must stay in the order of the placeholders: nine values, with bitIdenticalBoth
  // and devicesBoth filling the %d/%d pair. Cases with both plans engaged are reported apart from
  // those where engagement changed, because only the former are expected to be additive.
  print(ReportText::format(
      "H-add summary: joins with both plans engaged %d; there, worst existing-device class-leg (bed, sc, sl/sr) |Δ| "
      "%.2f dB; existing devices without a phantom change whose lanes are bit-identical %d/%d (device × separation); "
      "devices whose phantom retired (decision 1) %d, their worst 'all' fall %+.2f dB; where engagement changed (J2, "
      "J7: the existing devices switch from the role map to the engaged path — not additive by construction), worst "
      "class-leg fall %+.2f dB; devices re-panned by a joiner inside their bracket (the bracket re-pan) %d, their "
      "worst class-leg change %+.2f dB",
      h.bothEngaged, h.worstBoth, h.bitIdenticalBoth, h.devicesBoth, h.cfMovedBoth, h.worstAllCf, h.worstChanged,
      h.repannedBoth, h.worstRepan));
  print("");

  print("=== F. Zipper: the sample-to-sample step across a drag (positions changed mid-render, plan rebuilt with the "
        "carried state; 440 Hz sine panned 10° toward L, sep 1) ===");
  lines(zipperLines());
  print("--- F2. Routing glides between two engaged plans (H71's floor)");
  // glides() does the rendering and the measuring; glideLines only turns the finished records into
  // text, so the two can be used separately.
  lines(glideLines(glides()));
  print("--- F3. Timelines: when the kernel takes the engaged path (per 512-frame call)");
  // Takes the record from B2, so the J2 line here repeats the times measured there and cannot
  // disagree with them.
  lines(timelineLines(b2));
  print("");

  print("=== G. DSP-class parity (canonical layouts: switch on against off; engaged fixtures: the engaged plan's DSP "
        "class and its pre-part-2 fingerprint against the switch-off plan) ===");
  lines(parityLines());
  print("");

  print("=== H. The C2 table through the real kernel (speech proxy, level-panned by PI, constant power; signed "
        "regression gain of each lane on the source; role map (switch off) → engaged — per-direction regression "
        "gains of an engagement, not join levels (B2 prints the join levels); 'hand B' = (1 − separation) × the bed "
        "leg + separation × the sectors' steady state at c = d = 1, D = 0, voicing left out; a lane plays both frames of "
        "its sectors, the pair-sum convention of the C lane (2·c), so the sectors' term is (gL + gR)·|Σ w·τ|) ===");
  lines(c2Lines());
  print("");

  print("=== I. Cost per callback ===");
  lines(costLines(15));
  print("");

  print("=== X. The engage / disengage crossfade (docs/layout-free-rendering-2026-10-18.md, \"Engage / disengage "
        "crossfade — specification\"): the glide's constant, the cold-start timeline, the J2 and disengage glides "
        "every 100 ms, the zipper across every glide (H73's floor), the flips, the cost of a ramping plan ===");
  // The inner call runs first and renders the glides; reportLines then receives the finished
  // result as its argument.
  lines(CrossfadeEval::reportLines(CrossfadeEval::zipper()));
  print("");

  print(ReportText::format("elapsed %.1f s",
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
  // The text has already gone out through `print`, so there is nothing left to return.
  return {};
}

}  // namespace LayoutRenderEval
