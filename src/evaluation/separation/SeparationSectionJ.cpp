// Section J of the separation report: every measure the expander switch can affect, run twice
// on identical stimuli (switch off = shipped, switch on = fix) and printed as "shipped/fix"
// pairs, the onset-gate equality check, the cost of one hop in both modes, and the worst shadow
// identity of the fix runs.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "platform/HostClock.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"
#include "render/ExtractionBus.hpp"

namespace SepEval {

namespace {

// Runs one measurement with the switch off, then on, and returns both results for a structured
// binding, shipped first. Separate statements fix that order; as arguments of make_pair the two
// calls could run in either order. The callable must use the same stimulus for both calls, or the
// pair no longer isolates the effect of the switch.
template <typename F>
auto pair(F&& measure) {
  auto shipped = measure(false);
  auto fix = measure(true);
  return std::make_pair(std::move(shipped), std::move(fix));
}

const char* yesNo(bool v) { return v ? "yes" : "NO"; }

// The cost of one 256-frame hop per mode: two fresh buses (the second with the expander outside
// the loop), each looping the stimulus from its own position; warm-up, then the best of three
// alternating timed runs. Nanoseconds per hop, shipped then fix.
std::pair<double, double> costPerHop(const std::vector<float>& L, const std::vector<float>& R, int warm, int count,
                                     int runs) {
  constexpr int kHop = SepBusProbe::kHop;
  const size_t n = std::min(L.size(), R.size());
  // Length rounded down to whole hops. With 256-frame hops, 1000 frames give m = 768 and the
  // positions 0, 256, 512, then 0 again, so a hop never reads past the shorter channel. The input
  // must hold at least one full hop, because m is the divisor of the modulo below.
  const size_t m = n / kHop * kHop;
  std::unique_ptr<ExtractionBus> bus[2] = {std::make_unique<ExtractionBus>(48000.0),
                                           std::make_unique<ExtractionBus>(48000.0)};
  // The switch is set before the first hop, so this bus spends its whole life, warm-up included,
  // in one mode.
  bus[1]->setB31OutsideLoop(true);
  size_t pos[2] = {0, 0};
  // Infinity lets the first timed run win the minimum without a special case.
  double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  // Advances bus k by c hops from where it last stopped. Bus state and position carry over between
  // calls, so the timed runs continue the warmed-up signal instead of starting cold.
  auto hops = [&](int k, int c) {
    for (int i = 0; i < c; ++i) {
      bus[k]->process(L.data() + pos[k], R.data() + pos[k], kHop, 1.0f);
      pos[k] = (pos[k] + kHop) % m;
    }
  };
  // Untimed, so first-use costs and the start of the signal stay out of the figures. The caller's
  // 200 hops are about 1.07 s of audio.
  hops(0, warm);
  hops(1, warm);
  // Alternating the modes inside each run spreads slow changes in machine load over both, and
  // taking the minimum drops runs that were interrupted. Timing one mode completely before the
  // other would let such drift pass for a cost difference.
  for (int run = 0; run < runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      const uint64_t t0 = HostClock::now();
      hops(k, count);
      const uint64_t t1 = HostClock::now();
      // The clock is read around the whole batch and divided by count, which keeps the cost of
      // reading it out of the per-hop figure; count must be above zero.
      best[k] = std::min(best[k], double(t1 - t0) / count);
    }
  }
  return {best[0], best[1]};
}

}  // namespace

// Expects the sources and noise beds that the earlier sections used, since its shipped columns are
// meant to repeat their figures. The speech and sung lists must be non-empty. Each block measures
// a case through pair(), prints both results and folds the fix run's identity into w.
void sectionJ(const Sources& src, const SepCorpus::Bed& amb, const SepCorpus::Bed& app, double seconds,
              const ReportLinePrinter& p) {
  const auto started = std::chrono::steady_clock::now();
  double w = -300;
  const SepCorpus::Source& s0 = src.speech.front();
  const SepCorpus::Source& u0 = src.sung.front();
  // Same order as the list in sections G and H, so the rows can be compared one by one. The
  // pointers refer to the caller's objects, which outlive this call.
  std::vector<std::pair<std::string, const SepCorpus::Bed*>> LB = {{"ambience", &amb}};
  for (const auto& b : src.beds) LB.emplace_back("bed", &b);
  const std::vector<std::pair<std::string, std::optional<SepCorpus::Bed>>> LS = {
      {"dry", std::nullopt}, {"+ambience \u221210 dB", amb}};

  // 1. Header.
  p("");
  p("=== J. B31 A/B \u2014 expander outside the loop (ExtractionBus.b31OutsideLoop; every figure shipped/fix) ===");
  p("shipped = switch off (the code sections A\u2013H ran, re-run here); fix = switch on: the shipped recursion keeps "
    "running, and a second smoother recurses on its own pre-expander state, C applying max(floor, "
    "expand(smoothed)). Same stimuli, seeds, windows and columns as the section named; constants, pivot, taper, "
    "floor, psi, onset gate and downmix unchanged; the C rotation is ungated in both. Bus level, synthetic "
    "proxies, one realisation each. 'id' = the fix run's shadow identity, dB");

  // 2. J.1 mask memory.
  p("");
  p("J.1 mask memory (section H): LF = 94\u20131200 Hz cells; mean final mask and the share above 0.9 over the half "
    "second ending at t; after stop / bed only = the bed's C share re its mono sum from 1 s after the stop "
    "(shadow)");
  for (const auto& [label, bedBinding] : LB) {
    // The named reference gives the lambda below an ordinary variable to capture; before C++20 a
    // structured binding could not be captured directly.
    const SepCorpus::Bed& bed = *bedBinding;
    const auto [S, F] = pair([&](bool o) { return maskRelease(s0, bed, 0, 3, seconds, o); });
    // Only the fix identity is folded in, because the closing line of this section speaks for the
    // fix runs alone. A non-finite value forces the result to 0.0.
    w = worstOfFix(w, F.identityDB);
    p(ReportText::format("-- %@ 0\u20133 s then %@ alone (%.0f s): bed in C after stop %@ dB; bed only %@ dB; replica "
                         "replay max |\u0394mask|, fix mode: src+bed %.1e, bed only %.1e (%d hops \u00d7 513 bins) "
                         "(id %.0f)",
                         s0.name, label, seconds, ab(S.afterStopDB, F.afterStopDB, "%+.1f", 0),
                         ab(S.bedOnlyDB, F.bedOnlyDB, "%+.1f", 0), F.replayWithSource, F.replayBedOnly, F.hops - 1,
                         F.identityDB));
    // One time row serves the eight rows below it, so the shipped and fix timelines must share
    // their sampling instants. Each lead is 21 characters long to keep the columns aligned.
    p(maskRow("   t(s)              ", S.withSource, &MaskPoint::t, "%5.1f"));
    p(maskRow("   src+bed  shipped  ", S.withSource, &MaskPoint::mean, "%5.2f"));
    p(maskRow("            fix      ", F.withSource, &MaskPoint::mean, "%5.2f"));
    p(maskRow("   >0.9     shipped  ", S.withSource, &MaskPoint::above, "%5.2f"));
    p(maskRow("            fix      ", F.withSource, &MaskPoint::above, "%5.2f"));
    p(maskRow("   bed only shipped  ", S.bedOnly, &MaskPoint::mean, "%5.2f"));
    p(maskRow("            fix      ", F.bedOnly, &MaskPoint::mean, "%5.2f"));
    p(maskRow("   >0.9     shipped  ", S.bedOnly, &MaskPoint::above, "%5.2f"));
    p(maskRow("            fix      ", F.bedOnly, &MaskPoint::above, "%5.2f"));
  }
  {
    const auto [S, F] = pair([&](bool o) { return antiPhaseAfterCentre(s0, 3, seconds, o); });
    w = worstOfFix(w, F.identityDB);
    p(ReportText::format("-- anti-phase noise (L = n, R = \u2212n) after %@ 0\u20133 s: in C %@ dB re per channel; the "
                         "same signal on a fresh bus %@ dB (id %.0f)",
                         s0.name, ab(S.afterDB, F.afterDB, "%+.1f", 0), ab(S.freshDB, F.freshDB, "%+.1f", 0),
                         F.identityDB));
  }

  // 3. J.2 steady state.
  p("");
  for (const auto& line : b31SteadyLinesAB()) p(line);

  // 4. J.3 pan sweep.
  p("");
  p("J.3 pan sweep (section A), speech proxy, columns as in A, each shipped/fix");
  std::vector<double> degs;
  // Must stay equal to the grid of section A: ten angles from 0° to 45°.
  for (int d = 0; d <= 45; d += 5) degs.push_back(d);
  for (const auto& [label, bedBinding] : LS) {
    const auto& bed = bedBinding;
    const auto [S, F] = pair([&](bool o) { return panSweep(s0, degs, bed, -10, o); });
    p("-- " + s0.name + " [" + label + "]  half-power point " + hp(S.halfPowerDeg) + "/" + hp(F.halfPowerDeg) +
      " interpolated (5\u00b0 grid)" +
      Text::format(", max-power point %.0f\u00b0/%.0f\u00b0", S.maxPowerDeg, F.maxPowerDeg));
    p("   deg       cShare          rel    mask-attr         near          far       farICC     M/S side       "
      "maskLF       maskMF     id");
    // Stops at the shorter of the two results, so a missing row in one mode cannot cause a read
    // past the end.
    for (size_t i = 0; i < std::min(S.rows.size(), F.rows.size()); ++i) {
      const PanRow& a = S.rows[i];
      const PanRow& b = F.rows[i];
      w = worstOfFix(w, b.identityDB);
      // The flag is read from the shipped row alone: a silent far channel is a property of the
      // input, which both modes share. The 12 matches the width given to ab(), so "n/a" fills the
      // same column as a pair.
      const std::string icc = a.farInputZero ? lpad("n/a", 12) : ab(a.farICC, b.farICC, "%.2f", 12);
      const std::string oop = a.farInputZero ? lpad("n/a", 12) : ab(a.oopDB, b.oopDB, "%.1f", 12);
      p(ReportText::format("   %3.0f %@ %@ %@ %@ %@ %@ %@ %@ %@ %6.0f", a.deg, ab(a.cShareDB, b.cShareDB, "%.1f", 12),
                           ab(a.cRelDB, b.cRelDB, "%.1f", 12), ab(a.maskAttrDB, b.maskAttrDB, "%.1f", 12),
                           ab(a.nearResDB, b.nearResDB, "%.1f", 12), ab(a.farResDB, b.farResDB, "%.1f", 12), icc, oop,
                           ab(a.maskLF, b.maskLF, "%.2f", 12), ab(a.maskMF, b.maskMF, "%.2f", 12), b.identityDB));
    }
  }

  // 5. J.4 inter-channel delay.
  p("");
  p("J.4 inter-channel delay (section C), speech proxy, columns as in C, each shipped/fix");
  for (const auto& [label, bedBinding] : LS) {
    const auto& bed = bedBinding;
    // The same five delays and the same −10 dB bed level as in section C; a change in one place
    // needs the other.
    const auto [S, F] = pair([&](bool o) { return delaySweep(s0, {0, 0.25, 0.5, 1, 3}, bed, -10, o); });
    p("-- " + s0.name + " [" + label + "]");
    p("     ms  smp      capture        sides         comb       drop(Hz)  theory(Hz)    id");
    for (size_t i = 0; i < std::min(S.size(), F.size()); ++i) {
      const DelayRow& a = S[i];
      const DelayRow& b = F[i];
      w = worstOfFix(w, b.identityDB);
      // Theory depends on the delay alone, so one value stands for both modes, and the non-finite
      // one at 0 ms prints as a dash.
      const std::string theory = std::isfinite(a.theoryHz) ? Text::format("%.0f", a.theoryHz) : "\u2014";
      // The drop column is joined by hand because hz() may return "none", which the numeric ab()
      // formats cannot express; a mixed result reads like "250/none". Delay and sample count come
      // from the shipped row, the identity from the fix row.
      p(ReportText::format("   %4.2f  %3d %@ %@ %@ %@  %9@ %6.0f", a.ms, a.samples,
                           ab(a.captureDB, b.captureDB, "%.1f", 12), ab(a.sidesShareDB, b.sidesShareDB, "%.1f", 12),
                           ab(a.combDepthDB, b.combDepthDB, "%.1f", 12),
                           lpad(hz(a.firstDropHz) + "/" + hz(b.firstDropHz), 14), theory, b.identityDB));
    }
  }

  // 6. J.5 leakage.
  p("");
  p("J.5 leakage (section D), columns as in B and D; each case printed as a shipped row and a fix row");
  // The nine leading spaces match the width of the "shipped  " and "fix      " prefixes put before
  // each row.
  p("         case                                      capture reject   sel  sel0   P\u2192S   A\u2192C  ESR_P ESR_A  "
    "ICC_A/\u00c2      ICLD_P/P\u0302     \u0394kurt   2f 2f-unc   AMD1    ADB  g(dB)    id");
  {
    // The factor is √½, the constant-power gain at the centre: each channel carries half the
    // energy and the two add up to that of the source. The scaled copy is made once and shared by
    // the mixes below.
    const std::vector<float> h = detail::scaled(s0.samples, 0.70710677f);
    const std::string n0 = s0.name + " pan " + std::to_string(0) + "\u00b0";
    // Builds a centred speech mixture with h in both channels and the bed at the given level in
    // dB; s0.samples is passed alongside as the unscaled source.
    auto M = [&](const SepCorpus::Bed& bed, double level) {
      return SepCorpus::mix(n0, "speech", h, h, s0.samples, bed, level, s0.samples, s0.origin);
    };
    std::vector<SepCorpus::Case> cases;
    // The order follows section D case by case, so each shipped row here has its counterpart
    // there.
    cases.push_back(SepCorpus::bedOnly(amb, "ambience"));
    cases.push_back(SepCorpus::bedOnly(app, "applause"));
    for (const auto& b : src.beds) cases.push_back(SepCorpus::bedOnly(b, "bed"));
    cases.push_back(M(amb, 0));
    cases.push_back(M(app, 0));
    cases.push_back(SepCorpus::reverberant(s0, "speech"));
    cases.push_back(SepCorpus::reverberant(u0, "sung"));
    for (const auto& b : src.beds) {
      cases.push_back(M(b, -6));
      cases.push_back(SepCorpus::panned(u0, 0, b, -6, "sung"));
    }
    // Both modes see the same case object, so two neighbouring rows differ only through the
    // switch.
    for (const auto& c : cases) {
      const auto [S, F] = pair([&](bool o) { return evaluate(c, o); });
      p("shipped  " + row(S));
      p("fix      " + row(F));
      w = worstOfFix(w, F.identityDB);
    }
  }

  // 7. J.6 onset gate.
  p("");
  p("J.6 onset gate (section F), each shipped/fix; the gate and psi run before the mask recursion and never read "
    "it, so the pairs must be equal");
  {
    const std::vector<SepCorpus::Case> cases = onsetCases(src, amb, app);
    bool all = true;
    for (const auto& c : cases) {
      const auto [PS, PF] = pair([&](bool o) { return SepBusProbe::run(c.l, c.r, o); });
      // Exact comparison is intended, for the fractions as well: the gate runs ahead of the part
      // the switch changes, so a single differing cell already means that the switch reaches
      // further than it should. A tolerance would hide that.
      const bool eq = PS.onsetOpenBins == PF.onsetOpenBins && PS.onsetWonBins == PF.onsetWonBins &&
                      PS.onsetOpenFraction() == PF.onsetOpenFraction() &&
                      PS.onsetWonFraction() == PF.onsetWonFraction();
      all = all && eq;
      // Share of the whole excerpt, start-up included. The lower bound of 1 on the divisor avoids
      // a division by zero when no hop was run.
      auto share = [](const SepBusProbe& q, int64_t bins) {
        return double(bins) / double(std::max<int64_t>(q.hops * SepBusProbe::kBins, 1));
      };
      p(ReportText::format("   %-26@ from 1 s: open %@  won %@   whole excerpt: open %@  won %@   equal %@", c.cls,
                           ab(PS.onsetOpenFraction(), PF.onsetOpenFraction(), "%.3f", 0),
                           ab(PS.onsetWonFraction(), PF.onsetWonFraction(), "%.3f", 0),
                           ab(share(PS, PS.onsetOpenBins), share(PF, PF.onsetOpenBins), "%.3f", 0),
                           ab(share(PS, PS.onsetWonBins), share(PF, PF.onsetWonBins), "%.3f", 0), yesNo(eq)));
    }
    p(std::string("   every onset counter equal in both modes: ") + yesNo(all));
  }

  // 8. J.7 entrance attack: always a 6 s excerpt.
  p("");
  p("J.7 entrance attack (section G), definitions as in G, each shipped/fix");
  for (const SepCorpus::Source* x : {&s0, &u0}) {
    for (const auto& [label, bedBinding] : LB) {
      const SepCorpus::Bed& bed = *bedBinding;
      // Same arguments as section G apart from the switch: bed at 0 dB and a length of 6 s that
      // does not follow the seconds parameter.
      const auto [S, F] = pair([&](bool o) { return entrance(*x, bed, 0, 6, o); });
      p(ReportText::format("   %@ over %@ (0 dB): shadow broadband %@ ms, shadow 1\u20134k %@ ms, mix 1\u20134k %@ ms  "
                           "(id %.0f)",
                           x->name, label, abMs(S.shadowMs, F.shadowMs), abMs(S.shadowBandMs, F.shadowBandMs),
                           abMs(S.mixBandMs, F.mixBandMs), F.identityDB));
      w = worstOfFix(w, F.identityDB);
    }
  }

  // 9. J.8 in-mix selectivity.
  p("");
  p("J.8 in-mix selectivity, H10's form (primary/ambience energy ratio in C, both stems shadow-filtered through the "
    "mixture's own mask, the bus morph at sep 0/0.5/1), centred speech proxy + uncorrelated ambience, each "
    "shipped/fix");
  // Two ambience levels, equal to the speech and 10 dB below it, show whether the effect of the
  // switch depends on how strong the ambience is.
  for (double a : {0.0, -10.0}) {
    const SepCorpus::Case c = SepCorpus::panned(s0, 0, amb, a, "speech");
    const auto [S, F] = pair([&](bool o) { return inMix(c, o); });
    // The sel entries 0, 1 and 2 belong to separation 0, 0.5 and 1. They are in dB, so the gain is
    // a plain difference: 4 dB at separation 0 and 10 dB at 1 would print as +6.0.
    p(ReportText::format("   ambience at %+.0f dB: selectivity sep 0 %@, sep 0.5 %@, sep 1 %@ dB (gain %@ dB); capture "
                         "%@ dB, speech\u2192sides %@ dB, ambience\u2192C %@ dB re per channel (id %.0f)",
                         a, ab(S.sel[0], F.sel[0], "%+.1f", 0), ab(S.sel[1], F.sel[1], "%+.1f", 0),
                         ab(S.sel[2], F.sel[2], "%+.1f", 0),
                         ab(S.sel[2] - S.sel[0], F.sel[2] - F.sel[0], "%+.1f", 0),
                         ab(S.capture, F.capture, "%+.1f", 0), ab(S.pToSides, F.pToSides, "%+.1f", 0),
                         ab(S.aToC, F.aToC, "%+.1f", 0), F.identityDB));
    w = worstOfFix(w, F.identityDB);
  }

  // 10. J.9 cost per hop (a timing line: printed, never a verdict).
  p("");
  {
    const SepCorpus::Case c = SepCorpus::panned(s0, 0, amb, 0, "speech");
    // The values 200, 2000 and 3 appear again as arguments of the printed line and have to be
    // changed there too. Each bus processes 200 + 3·2000 = 6200 hops in total.
    const auto [b0, b1] = costPerHop(c.l, c.r, 200, 2000, 3);
    // The results arrive in nanoseconds per hop and are divided by 1000 for µs. The hop length
    // quoted at the end is 256 / 48000 s = 5333 µs, the time budget for one call. The percentage
    // is relative to the shipped cost, so 20 µs against 25 µs would print as +25.0 %.
    p(ReportText::format("J.9 cost per hop (process() of one 256-frame hop: the forward and inverse DFTs, psi, the "
                         "mask loop(s), C and OLA; %@ looped, separation 1, one fresh bus per mode, %d warm-up hops, "
                         "then %d hops per mode, best of %d alternating runs; wall clock on this machine, a timing "
                         "line): In loop (shipped) %.2f \u00b5s, Outside loop %.2f \u00b5s (both mask loops run), "
                         "difference %+.2f \u00b5s (%+.1f %%); a hop is 5333 \u00b5s of audio at 48 kHz",
                         c.name, 200, 2000, 3, b0 / 1000, b1 / 1000, (b1 - b0) / 1000, (b1 / b0 - 1) * 100));
  }

  // 11. Closing.
  p("");
  // A value of 0.0 dB here usually points to a non-finite identity in one of the fix runs, because
  // worstOfFix maps those to 0.0. The elapsed time covers this section alone.
  p(ReportText::format("J: worst shadow identity of the fix runs: %.1f dB; elapsed %.1f s", w,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace SepEval
