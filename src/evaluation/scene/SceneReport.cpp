// Section I of the separation evaluation report: fingerprints and protocols, the angle against
// the true pan (I.1), jitter and tracking lag (I.2), two sources (I.3), diffuse and gated diffuse
// (I.4), the confidence study (I.5), the cost per hop (I.6), the harness verdict and the elapsed
// time. Every line goes to the printer as soon as it is complete.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "evaluation/scene/SceneEval.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/scene/SceneEvalDetail.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"
#include "render/ExtractionBus.hpp"

namespace SceneEval {

namespace {


using detail::hasEnergy;
using detail::join;

// The number in `fmt` when finite, else "—".
std::string f(double x, const char* fmt) { return detail::fmtOr(x, fmt); }

// An empty list gives NaN, which f prints as a dash. A NaN in first place stays the result, while
// a later one is ignored, so lists that may hold NaN should be filtered first, as bandErrors does.
double minOf(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  double m = v[0];
  for (double x : v) m = std::min(m, x);
  return m;
}

// Mirrors minOf, with the same NaN result for an empty list and the same dependence on a leading
// NaN.
double maxOf(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  double m = v[0];
  for (double x : v) m = std::max(m, x);
  return m;
}

std::string mmm(const std::vector<double>& v) {
  return ReportText::format("min %.2f / median %.2f / max %.2f", minOf(v), median(v), maxOf(v));
}

// Correlates ranks instead of values, so the order of the observations matters and their scale
// does not. Confidence 1, 2, 3 against errors 9, 4, 1 has ranks 1, 2, 3 against 3, 2, 1 and gives
// −1.
double spearman(const std::vector<double>& x, const std::vector<double>& err) { return pearson(ranks(x), ranks(err)); }

// Copies the entries named by idx, in idx order and without a range check. Applying one index list
// to several parallel lists keeps them aligned, which the gated and bed-only pools rely on.
template <typename T>
std::vector<T> pick(const std::vector<T>& v, const std::vector<size_t>& idx) {
  std::vector<T> out;
  out.reserve(idx.size());
  for (size_t i : idx) out.push_back(v[i]);
  return out;
}

// Takes its argument by value, so the caller's list keeps its signs. It turns piSpread, where a
// low value should mean confidence, into a score that rises with confidence as viewLines labels
// it.
std::vector<double> negated(std::vector<double> v) {
  for (double& x : v) x = -x;
  return v;
}

// Per-band absolute errors of the finite band means against the truth, in band order.
std::vector<double> bandErrors(const std::vector<double>& band, double truth) {
  // Undefined bands are dropped, so positions in the result are not band numbers; use it for
  // medians and maxima, not per-band columns.
  std::vector<double> errs;
  for (double x : band) {
    if (std::isfinite(x)) errs.push_back(std::fabs(x - truth));
  }
  return errs;
}

}  // namespace

// The clamp comes before the cast because a negative width turned into size_t would become a huge
// padding.
std::string lp(const std::string& text, int width) { return Text::padLeft(text, size_t(std::max(width, 0))); }

// Builds the printed lines for one confidence score: median error per decile, the deciles' upper
// edges and, when dry observations are present, how they spread over the deciles. The conf, err
// and dry lists of the view must be parallel. chance is the error that a decile median must stay
// under to count as better than guessing.
std::vector<std::string> viewLines(const View& v, double chance) {
  const Deciles d = deciles(v.conf, v.err);
  bool nonIncreasing = true;
  for (size_t k = 1; k < 10; ++k) {
    // Neighbours are compared when both medians are defined. Medians of 9, 7, 7, 4 count as
    // non-increasing, since equal values are allowed, while 9, 7, 8 do not.
    if (std::isfinite(d.medians[k - 1]) && std::isfinite(d.medians[k]) && d.medians[k - 1] < d.medians[k])
      nonIncreasing = false;
  }
  int below = 0;
  std::vector<std::string> meds, edges;
  for (size_t k = 0; k < 10; ++k) {
    // An undefined median does not count as below chance, so with few observations the count can
    // stay under 10 without any poor decile.
    if (std::isfinite(d.medians[k]) && d.medians[k] < chance) ++below;
    meds.push_back(f(d.medians[k], "%.2f"));
    edges.push_back(f(d.edges[k], "%.3g"));
  }
  std::vector<std::string> out;
  out.push_back("   " + v.name + ": median |err| (°) by confidence decile, low → high: " + join(meds, " ") +
                "; non-increasing: " + (nonIncreasing ? "yes" : "no") + "; deciles below chance: " +
                std::to_string(below) + " of 10");
  out.push_back("      decile upper edges: " + join(edges, " "));
  // The bed-only views pass flags that are all false, which leaves this extra line out.
  if (std::find(v.dry.begin(), v.dry.end(), true) != v.dry.end()) {
    std::vector<std::string> dryCounts, counts;
    for (const auto& members : d.members) {
      int dry = 0;
      // The members are indexes into the view's own lists, so dry needs an entry for each
      // observation that deciles was given.
      for (int m : members) dry += v.dry[size_t(m)] ? 1 : 0;
      dryCounts.push_back(std::to_string(dry));
      counts.push_back(std::to_string(members.size()));
    }
    out.push_back("      dry observations per decile: " + join(dryCounts, " ") + " (of " + join(counts, "/") + ")");
  }
  return out;
}

// Summarises how many of a class's observations the gate removed and at which offsets. Removed
// offsets of 45, 45 and 40 out of 200 with the label "dry" read "dry 3 of 200 (40° 1, 45° 2)".
std::string removalClass(const std::string& label, const std::vector<double>& removedOffsets, int64_t members) {
  std::string text = label + " " + std::to_string(removedOffsets.size()) + " of " + std::to_string(members);
  std::vector<std::string> entries;
  for (int o = 0; o <= 45; o += 5) {
    // Exact comparison of doubles works because the offsets come from whole-number loop steps. An
    // offset off the 5° grid would be in the total but not in the bracket.
    const auto c = std::count(removedOffsets.begin(), removedOffsets.end(), double(o));
    if (c > 0) entries.push_back(ReportText::format("%.0f° %d", double(o), int64_t(c)));
  }
  if (!entries.empty()) text += " (" + join(entries, ", ") + ")";
  return text;
}

// Writes the section from top to bottom through p. Several inputs are built once and reused
// further down: the band centres, the ambience bed and the hard-left noise, so moving or changing
// one of them alters later tables as well. Differences found on the way are printed and do not
// stop the report; the verdict comes from harnessCase at the end.
void report(const SepCorpus::Source& speech, const SepCorpus::Source& sung, double seconds,
            const ReportLinePrinter& p) {
  const auto started = std::chrono::steady_clock::now();
  p("");
  p("=== I. Scene bus (design step 1, G-CONF): per-band direction statistics, read-only ===");
  p("bands: one per ERB-rate unit, 50 Hz–16 kHz, from the slow PSDs (ExtractionBus.sceneUpdate). θ = tangent law "
    "on amplitude, base ±30°, − = left. true θ = the tangent-law azimuth of the source's own gains (a dry single "
    "source must read it); offset = the corpus's constant-power pan (+45° = hard left); pot-linear = −offset·30/45; "
    "law = true θ − pot-linear (the corpus pot against the tangent law, not an estimator error). Metrics from 1.0 s; "
    "time means over hops with band energy; " +
    std::to_string(int64_t(seconds)) + " s excerpts; one realisation per class");

  // Fingerprints and protocols.
  const std::string label = goldenLabel;
  const GoldenResult on = goldenCheck(true), off = goldenCheck(false);
  p(ReportText::format("read-only fingerprint check: SceneBusGolden's mixture (3 s, separation 0.5, 480-frame calls) "
                       "through the current bus — %d/12 lanes equal the fingerprints recorded from %@ with statistics "
                       "on (last snapshot hop %d), %d/12 with statistics off",
                       on.matched, label, on.hop, off.matched));
  // These loops print nothing when the lanes match, so a DIFFERS line always marks a real entry in
  // the check's result.
  for (const auto& t : on.lines) p("   DIFFERS from " + label + " (statistics on): " + t);
  for (const auto& t : off.lines) p("   DIFFERS from " + label + " (statistics off): " + t);
  p("   lanes as delivered now (statistics on): name, FNV-1a 64 hash, energy bits (value), samples 1200–1203:");
  for (const auto& t : SceneBusGolden::describe(on.lanes)) p("      " + t);
  const OnOff o = onOffCheck();
  p("   constants-free: lanes with statistics on, off and toggled every 37 calls (" + std::to_string(o.toggles) +
    " toggles) " + (o.equal ? std::string("bit-identical") : "DIFFER: " + join(o.differing, ", ")));
  const Withdraw w = withdrawCheck();
  // 38 hops × 256 samples / 48000 Hz = 202.67 ms. The 38, the milliseconds and the weight are
  // literals here, not read from the bus, so they must be updated by hand if the hold changes.
  p(ReportText::format("   withdraw / hold (one hop per call; on 1–100, off 101–160, on 161–260): snapshot nil on %d "
                       "of 60 off hops and on the first %d hops after resume (sceneResumeHold %d hops = %.0f ms; the "
                       "slow PSDs' weight on pre-resume audio when publishing resumes: %.3f), fresh again from hop "
                       "%d; protocol breaks: %d",
                       w.offNil, w.holdNil, 38, 202.66666666666666, 0.3632088815493382, w.resumedAt, w.bad));
  std::vector<double> centres;
  {
    // A temporary bus is built just to read its band layout; the block ends its life before the
    // runs start. The centres then set the number of rows in the I.3 and I.4 tables.
    ExtractionBus bus(48000.0);
    for (const auto& b : bus.sceneBands()) centres.push_back(double(b.centreHz));
  }
  {
    std::vector<std::string> cs;
    for (double c : centres) cs.push_back(ReportText::format("%.0f", c));
    p("band centres (Hz): " + join(cs, " "));
  }

  // I.1
  p("");
  p("-- I.1 θ vs true pan: constant-power sweep, dry, offsets toward L (summary θ = energy-weighted over bands with "
    "IC > 0.5; err = measured − true θ; band columns over bands with energy)");
  const SepCorpus::Source* sources[] = {&speech, &sung};
  for (const auto* s : sources) {
    p("-- " + s->name);
    p("   offset   true θ  pot-lin    law   summary θ     err  band |err| median    max  summary IC");
    std::vector<std::string> perBand;
    // Named off5 because off already holds the golden result with statistics off.
    for (int off5 = 0; off5 <= 45; off5 += 5) {
      const double od = off5;
      const auto c = SepCorpus::panned(*s, od, std::nullopt, 0, "x");
      const double truth = panTruth(od);
      const Snapshots snaps = run(c.l, c.r);
      const auto [mean, hops] = summaryTheta(snaps, kFrom);
      const auto band = bandMean(snaps, &SceneSnapshot::theta, kFrom);
      const auto errs = bandErrors(band, truth);
      // The pot-linear angle scales 45° of offset to 30° of azimuth. At offset 30 it is −20°, the
      // tangent-law truth is −18.43°, and the law column shows the difference, +1.57°.
      const double pot = od * -30 / 45;
      // With no hop contributing to the summary, the mean has no meaning, so both summary columns
      // show a dash, the first one marked as an IC matter.
      p(ReportText::format("   %5.0f°  %+7.2f  %+7.2f  %+5.2f  %@  %@  %@  %@  %@", od, truth, pot, truth - pot,
                           lp(hops < 1 ? "— (IC)" : ReportText::format("%+.2f", mean), 10),
                           lp(hops < 1 ? "—" : ReportText::format("%+.2f", mean - truth), 6),
                           lp(f(median(errs), "%.2e"), 17), lp(f(maxOf(errs), "%.2e"), 9),
                           lp(f(summaryIC(snaps, kFrom), "%.4f"), 10)));
      std::vector<std::string> vals;
      for (double x : band) vals.push_back(std::isfinite(x) ? ReportText::format("%+.0f", x) : "—");
      // Held back until the table is finished, since printing here would put per-band lines
      // between its rows.
      perBand.push_back(ReportText::format("   %3.0f°: ", od) + join(vals, " "));
    }
    p("   per band θ (°), low → high band:");
    for (const auto& line : perBand) p(line);
  }
  p("   over uncorrelated ambience at −10 dB (summary θ; band |err| median):");
  // One bed for the rest of the report: I.1, the static case in I.2 and I.5 all pan their sources
  // over it, so differences between them do not come from different ambience.
  const SepCorpus::Bed amb = SepCorpus::ambience(seconds, 670494);
  for (const auto* s : sources) {
    std::vector<std::string> items;
    for (int od : {0, 15, 30, 45}) {
      const auto c = SepCorpus::panned(*s, od, amb, -10, "x");
      const double truth = panTruth(od);
      const Snapshots snaps = run(c.l, c.r);
      const double m = summaryTheta(snaps, kFrom).first;
      const auto errs = bandErrors(bandMean(snaps, &SceneSnapshot::theta, kFrom), truth);
      // If the summary is undefined, m and m − truth are both non-finite and both print as dashes,
      // while the band median can still have a value.
      items.push_back(ReportText::format("%.0f°: true %+.1f, θ %@ (err %@), band %@", double(od), truth,
                                         f(m, "%+.1f"), f(m - truth, "%+.1f"), f(median(errs), "%.1f")));
    }
    p("   " + s->name + ": " + join(items, "; "));
  }

  // I.2
  p("");
  p("-- I.2 θ jitter per 101 ms (RMS of the 19-hop change, minus the truth's change; summary θ / median and max over "
    "bands)");
  // Sample count at 48 kHz, with a fraction of a sample cut off: 4 s gives 192000 samples, or 750
  // hops.
  const int n = int(seconds * 48000);
  // The right channel must have the same length as the noise; the clamp keeps a negative n from
  // wrapping to a huge size. The run is used again as the L-only column of I.4.
  const Snapshots hardLeftNoise = run(noise(n, 7767, 0.1f), std::vector<float>(size_t(std::max(n, 0)), 0.0f));
  {
    const Jitter J = jitterFigures(hardLeftNoise, std::nullopt, kFrom, int(hardLeftNoise.size()));
    p(ReportText::format("   static hard-left white noise (R digital zero; degenerate: R = 0): summary %@, band "
                         "median %@°, max %@°",
                         std::isfinite(J.rms) ? ReportText::format("%.3f°", J.rms)
                                              : std::string("undefined (no band has IC > 0.5: R is zero, so IC = 0)"),
                         f(J.bandMedian, "%.4f"), f(J.bandMax, "%.4f")));
    p("      " + jitterCounts(J));
  }
  {
    const auto c = SepCorpus::panned(speech, 30, amb, -10, "x");
    const Snapshots snaps = run(c.l, c.r);
    const Jitter J = jitterFigures(snaps, std::nullopt, kFrom, int(snaps.size()));
    // These are the float gains that panTruth forms for offset 30, the cosine and sine of 15°, so
    // truth comes to −18.43° as in I.1.
    const double cs = double(0.9659258f), sn = double(0.25881904f);
    const double truth = -std::atan(tan30 * (cs - sn) / (cs + sn)) * 180 / M_PI;
    p(ReportText::format("   static %@ at offset 30° (true θ %+.2f°) over ambience −10 dB: summary %@°, band median "
                         "%@°, max %@°",
                         speech.name, truth, f(J.rms, "%.3f"), f(J.bandMedian, "%.3f"), f(J.bandMax, "%.3f")));
    p("      " + jitterCounts(J));
  }
  {
    const Sweep sw = sweep(24297);
    const Snapshots snaps = run(sw.l, sw.r);
    const auto T = hopTruth(int(snaps.size()), sw.truth);
    // The windows cover the two ramps. 375 hops × 256 / 48000 is 2 s, which at 30°/s is the full
    // 60°. Hop 281 falls near 1.5 s and hop 937 near 5 s, where the rise and the fall begin; a
    // changed sweep needs new windows.
    const Jitter up = jitterFigures(snaps, T, 281, 656), down = jitterFigures(snaps, T, 937, 1312);
    p(ReportText::format("   white-noise sweep −30°→+30°→−30° at 30°/s (tangent-law gains): up summary %@°, band "
                         "median %@°; down summary %@°, band median %@°",
                         f(up.rms, "%.3f"), f(up.bandMedian, "%.3f"), f(down.rms, "%.3f"), f(down.bandMedian, "%.3f")));
    p("      up: " + jitterCounts(up));
    p("      down: " + jitterCounts(down));
    // Mean delay in milliseconds between a summary angle and the moment the true angle had that
    // value, positive when the summary is late. The ramp is inverted to get that moment: rising, t
    // = (θ + 30) / 30 + 1.5; falling, t = (30 − θ) / 30 + 5.
    auto lag = [&](int lo, int hi, bool rising, int& count) {
      double sum = 0;
      count = 0;
      for (int j = lo; j < hi && size_t(j) < snaps.size(); ++j) {
        // The selection uses the true angle, not the measured one, which keeps the ends of the
        // ramps out. Hops without a contributing band have no summary to compare.
        if (!(std::fabs(T[size_t(j)]) < 20) || snaps[size_t(j)].thetaBands < 1) continue;
        const double th = double(snaps[size_t(j)].thetaMean);
        // The frame centre of snapshot j. For j = 481 it is 480 × 256 / 48000 = 2.56 s; a rising
        // summary of 0° there belongs to 2.5 s, so the hop adds 60 ms.
        const double at = 256.0 * (j - 1) / 48000;
        sum += rising ? at - ((th + 30) / 30 + 1.5) : at - ((30 - th) / 30 + 5);
        ++count;
      }
      return count > 0 ? sum / count * 1000 : kNaN;
    };
    int upN = 0, downN = 0;
    // Both calls finish before the print below. Inside its argument list, upN and downN could be
    // read before lag had set them, as the order of argument evaluation is unspecified.
    const double upLag = lag(281, 656, true, upN), downLag = lag(937, 1312, false, downN);
    p(ReportText::format("   tracking lag of the summary θ at 30°/s (truth at the analysis frame's centre, hops with "
                         "|true θ| < 20°): up %@ ms (%d hops), down %@ ms (%d hops)",
                         f(upLag, "%.0f"), upN, f(downLag, "%.0f"), downN));
  }

  // I.3
  p("");
  p("-- I.3 two sources: " + speech.name + " at offset 30° toward L (true θ −18.43°), " + sung.name +
    " at 30° toward R (+18.43°); equal power and sung −10 dB; per band θ (°) and IC, time means");
  {
    const Stereo e = twoSource(speech.samples, sung.samples, 0), s = twoSource(speech.samples, sung.samples, -10);
    const Snapshots E = run(e.l, e.r), S = run(s.l, s.r);
    const auto [mE, hE] = summaryTheta(E, kFrom);
    const auto [mS, hS] = summaryTheta(S, kFrom);
    p(ReportText::format("   summary θ: equal %@° (%d hops with a band IC > 0.5), IC %@; sung −10 dB %@° (%d hops), "
                         "IC %@",
                         f(mE, "%+.2f"), hE, f(summaryIC(E, kFrom), "%.3f"), f(mS, "%+.2f"), hS,
                         f(summaryIC(S, kFrom), "%.3f")));
    const auto thE = bandMean(E, &SceneSnapshot::theta, kFrom), icE = bandMean(E, &SceneSnapshot::ic, kFrom);
    const auto thS = bandMean(S, &SceneSnapshot::theta, kFrom), icS = bandMean(S, &SceneSnapshot::ic, kFrom);
    p("      Hz    equal: θ     IC   sung −10 dB: θ     IC");
    // Rows follow the band centres, so a list shorter than that reads as NaN instead of past its
    // end.
    auto at = [](const std::vector<double>& v, size_t k) { return k < v.size() ? v[k] : kNaN; };
    for (size_t k = 0; k < centres.size(); ++k)
      p(ReportText::format("   %5.0f   %+8.2f  %5.3f       %+8.2f  %5.3f", centres[k], at(thE, k), at(icE, k),
                           at(thS, k), at(icS, k)));
  }

  // I.4
  p("");
  p("-- I.4 diffuse (1 − IC) and diffuseGated (0 where |PI| > 0.9, provisional) per band, time means: hard-left = " +
    speech.name +
    " at offset +45° (gains 1 / 0), hard-right = offset −45° (gains 6.1e-17 / 1: the corpus law leaves L at about "
    "−324 dB, not zero), L-only = white noise in L, R digital zero; uncorrelated = independent white noise in L and R "
    "(|PI| near 0: the gate passes diffuse through), with its centre share (energy-weighted final mask)");
  {
    const auto hl = SepCorpus::panned(speech, 45, std::nullopt, 0, "x");
    const auto hr = SepCorpus::panned(speech, -45, std::nullopt, 0, "x");
    // The order is fixed by the code below: index 3 must be the uncorrelated run, and 0 to 2 match
    // the column order of the table.
    const Snapshots runs[4] = {run(hl.l, hl.r), run(hr.l, hr.r), hardLeftNoise,
                               run(noise(n, 3082, 0.1f), noise(n, 3083, 0.1f))};
    std::vector<double> dif[4], gated[4];
    double maxGated[4] = {0, 0, 0, 0};
    int64_t total = 0, equal = 0;
    for (int i = 0; i < 4; ++i) {
      dif[i] = bandMean(runs[i], &SceneSnapshot::diffuse, kFrom);
      gated[i] = bandMean(runs[i], &SceneSnapshot::diffuseGated, kFrom);
      for (size_t j = kFrom; j < runs[i].size(); ++j) {
        const auto& s = runs[i][j];
        for (size_t k = 0; k < s.energy.size(); ++k) {
          if (!hasEnergy(s, k)) continue;
          maxGated[i] = std::max(maxGated[i], double(s.diffuseGated[k]));
          if (i == 3) {
            ++total;
            // Compared by value, so a band-hop where both are zero also counts as equal. The
            // shortfall against total is the band-hops where the gate changed the value.
            if (s.diffuseGated[k] == s.diffuse[k]) ++equal;
          }
        }
      }
    }
    const auto share = bandMean(runs[3], &SceneSnapshot::centreShare, kFrom);
    p("      Hz   hard-left dif  gated   hard-right dif  gated   L-only dif  gated   uncorr. dif  gated  centre share");
    auto at = [](const std::vector<double>& v, size_t k) { return k < v.size() ? v[k] : kNaN; };
    for (size_t k = 0; k < centres.size(); ++k)
      p(ReportText::format("   %5.0f       %6.3f  %5.3f          %6.3f  %5.3f       %6.3f  %5.3f        %6.3f  %5.3f   "
                           "     %6.4f",
                           centres[k], at(dif[0], k), at(gated[0], k), at(dif[1], k), at(gated[1], k), at(dif[2], k),
                           at(gated[2], k), at(dif[3], k), at(gated[3], k), at(share, k)));
    p(ReportText::format("   max diffuseGated over every band-hop with energy from 1 s: hard-left %.3f, hard-right "
                         "%.3f, L-only %.3f, uncorrelated %.3f",
                         maxGated[0], maxGated[1], maxGated[2], maxGated[3]));
    auto finite = [](const std::vector<double>& v) {
      std::vector<double> out;
      for (double x : v) {
        if (std::isfinite(x)) out.push_back(x);
      }
      return out;
    };
    // Undefined band means are removed first, because minOf and maxOf would return NaN if the
    // first band had one.
    const auto g = finite(gated[3]), sh = finite(share);
    auto meanOf = [](const std::vector<double>& v) {
      double s = 0;
      for (double x : v) s += x;
      // An empty list divides by 1 and gives 0 instead of NaN.
      return s / double(std::max<size_t>(v.size(), 1));
    };
    // The last figure is 0.0316f widened to double, the same mask floor that floors checks
    // against, so the two must change together.
    p(ReportText::format("   uncorrelated: diffuseGated equals diffuse in %d of %d band-hops with energy from 1 s; "
                         "time-mean diffuseGated over bands %.3f (band min %.3f, max %.3f); centre share %.4f (band "
                         "min %.4f, max %.4f; the mask floor is %.4f)",
                         equal, total, meanOf(g), minOf(g), maxOf(g), meanOf(sh), minOf(sh), maxOf(sh),
                         0.031599998474121094));
  }

  // I.5
  p("");
  p("-- I.5 confidence candidates vs |θ error| over the panned cases: " + speech.name + " and " + sung.name +
    " at offsets 0–45° (5° steps), dry and over ambience at −10 dB and 0 dB (60 cases); one observation per band "
    "with energy every 19th hop from 1 s; error against the true θ of the panned source");
  // Seven parallel lists in which one index means one observation. They are extended together
  // below; a push left out or moved behind a condition would shift the later entries and mix up
  // observations.
  std::vector<double> err, ic, spread, pis, truthAll, level, offset;
  for (const auto* s : sources) {
    // NaN stands for the dry case. Two sources × three levels × ten offsets make the 60 cases of
    // the heading.
    for (double lv : {kNaN, -10.0, 0.0}) {
      for (int od = 0; od <= 45; od += 5) {
        const bool dry = std::isnan(lv);
        const auto c = dry ? SepCorpus::panned(*s, od, std::nullopt, 0, "x") : SepCorpus::panned(*s, od, amb, lv, "x");
        const double truth = panTruth(od);
        const Snapshots snaps = run(c.l, c.r);
        // A run too short to get past the settling time adds nothing to the pool.
        if (snaps.size() <= size_t(kFrom)) continue;
        for (size_t j = kFrom; j < snaps.size(); j += kJitterLag) {
          const auto& sn = snaps[j];
          for (size_t k = 0; k < sn.energy.size(); ++k) {
            if (!hasEnergy(sn, k)) continue;
            err.push_back(std::fabs(double(sn.theta[k]) - truth));
            ic.push_back(double(sn.ic[k]));
            spread.push_back(double(sn.piSpread[k]));
            pis.push_back(double(sn.pi[k]));
            truthAll.push_back(truth);
            level.push_back(lv);
            offset.push_back(double(od));
          }
        }
      }
    }
  }
  p(ReportText::format("   n = %d observations; Spearman ρ with |θ error|: IC %+.3f, piSpread %+.3f (a useful "
                       "confidence has ρ < 0 for IC, > 0 for piSpread)",
                       int64_t(err.size()), spearman(ic, err), spearman(spread, err)));
  // Computed over the whole pool and passed to the gated and bed-only views too, so their
  // below-chance counts share one baseline even if their mix of true angles differs.
  const double chance = chanceMedian(truthAll);
  {
    std::vector<double> absTruth;
    for (double t : truthAll) absTruth.push_back(std::fabs(t));
    p(ReportText::format("   chance baseline (G-CONF c_lo): median |U − true θ| for U uniform over ±30°, pooled over "
                         "these true angles = %.2f°; constant-centre baseline (always read 0°): median |true θ| = %.2f°",
                         chance, median(absTruth)));
  }
  std::vector<size_t> G, all(err.size());
  for (size_t i = 0; i < err.size(); ++i) {
    all[i] = i;
    // PI goes back to float so that the comparison matches the 0.9f gate used in floors, with
    // exactly 0.9f kept. A NaN PI fails the test and stays out of G.
    if (std::fabs(float(pis[i])) <= 0.9f) G.push_back(i);
  }
  const auto gErr = pick(err, G), gIc = pick(ic, G), gSpread = pick(spread, G);
  p(ReportText::format("   with the level gate (|PI| ≤ 0.9 only; n = %d): Spearman ρ IC %+.3f, piSpread %+.3f",
                       int64_t(G.size()), spearman(gIc, gErr), spearman(gSpread, gErr)));
  std::vector<bool> dryFlags(err.size());
  // isnan is needed because NaN equals nothing, itself included; comparing level with kNaN would
  // mark no observation as dry.
  for (size_t i = 0; i < err.size(); ++i) dryFlags[i] = std::isnan(level[i]);
  // The spread is negated so that in these views a higher score means more confidence. The gated
  // views pick err, score and dry flags through the same G, which keeps them parallel.
  const std::vector<View> mainViews = {{"IC", ic, err, dryFlags},
                                       {"−piSpread", negated(spread), err, dryFlags},
                                       {"IC, gated", gIc, gErr, pick(dryFlags, G)},
                                       {"−piSpread, gated", negated(gSpread), gErr, pick(dryFlags, G)}};
  for (const auto& v : mainViews) {
    for (const auto& line : viewLines(v, chance)) p(line);
  }
  {
    int64_t dry = 0, lvM10 = 0, lv0 = 0, gDry = 0;
    std::vector<double> dryErr;
    for (size_t i = 0; i < err.size(); ++i) {
      if (dryFlags[i]) {
        ++dry;
        dryErr.push_back(err[i]);
      } else if (level[i] == -10) {
        ++lvM10;
      } else if (level[i] == 0) {
        ++lv0;
      }
    }
    for (size_t i : G) gDry += dryFlags[i] ? 1 : 0;
    // The divisors are at least 1, so an empty pool prints 0.0% instead of dividing zero by zero.
    p(ReportText::format("   pool composition: dry %d of %d (%.1f%%; max |err| %.2e°: an identity block), over ambience "
                         "−10 dB %d, 0 dB %d; gated pool: dry %d of %d (%.1f%%)",
                         dry, int64_t(err.size()), double(dry) * 100 / double(std::max<size_t>(err.size(), 1)),
                         maxOf(dryErr), lvM10, lv0, gDry, int64_t(G.size()),
                         double(gDry) * 100 / double(std::max<size_t>(G.size(), 1))));
  }
  {
    std::vector<std::string> classes;
    const struct {
      const char* label;
      double level;
    } cls[] = {{"dry", kNaN}, {"−10 dB bed", -10}, {"0 dB bed", 0}};
    for (const auto& c : cls) {
      int64_t members = 0;
      std::vector<double> removed;
      for (size_t i = 0; i < err.size(); ++i) {
        // The dry class carries NaN as its level and has to be matched with isnan; the other
        // classes compare exactly, which works because the levels are the same literals.
        const bool same = std::isnan(c.level) ? std::isnan(level[i]) : level[i] == c.level;
        if (!same) continue;
        ++members;
        // Splits like the float test that filled G. 0.9f widened is about 0.89999998 and is not
        // removed, while the next float up, about 0.90000004, is.
        if (std::fabs(pis[i]) > 0.9) removed.push_back(offset[i]);
      }
      classes.push_back(removalClass(c.label, removed, members));
    }
    p("   the gate's removals (|PI| > 0.9) by class, offsets toward L: " + join(classes, "; "));
  }
  {
    std::vector<size_t> bedOnly, bedGated;
    for (size_t i = 0; i < err.size(); ++i) {
      if (!dryFlags[i]) bedOnly.push_back(i);
    }
    // Starts from G, so this set holds the observations that pass the gate and also lie over a
    // bed.
    for (size_t i : G) {
      if (!dryFlags[i]) bedGated.push_back(i);
    }
    const std::pair<const char*, const std::vector<size_t>*> sets[] = {{"bed only (dry left out)", &bedOnly},
                                                                        {"bed only, gated", &bedGated}};
    for (const auto& [name, set] : sets) {
      // e, c and sp are taken through one index list and stay parallel. Leaving the dry cases out
      // shows whether the correlation rests on that near-errorless block.
      const auto e = pick(err, *set), c = pick(ic, *set), sp = pick(spread, *set);
      p(ReportText::format("   %@ (n = %d): Spearman ρ IC %+.3f, piSpread %+.3f", name, int64_t(set->size()),
                           spearman(c, e), spearman(sp, e)));
      const std::vector<bool> none(set->size(), false);
      for (const View& v : {View{std::string("IC, ") + name, c, e, none},
                            View{std::string("−piSpread, ") + name, negated(sp), e, none}}) {
        for (const auto& line : viewLines(v, chance)) p(line);
      }
    }
  }

  // I.6
  p("");
  {
    const Cost cost = costPerHop(2000, 15);
    p("-- I.6 added cost per hop (timing, varies run to run): 2000 one-hop process() calls, 15 alternating trials per "
      "arm on fresh buses, µs/hop:");
    p("   statistics on   " + mmm(cost.on));
    p("   statistics off  " + mmm(cost.off));
    // Gives the difference twice because the minima are less disturbed by other work on the
    // machine than the medians. Timing noise can make either one negative.
    p(ReportText::format("   on − off: %+.2f µs by medians, %+.2f µs by minima", median(cost.on) - median(cost.off),
                         minOf(cost.on) - minOf(cost.off)));
    p("   the statistics routine alone (compute + publish; 2000 back-to-back calls on a warmed bus, 15 trials; a "
      "warm-cache lower bound for its in-hop cost), µs/call: " +
      mmm(cost.alone));
    // 256 samples at 48 kHz last 5333 µs, the time budget to hold the costs above against.
    p("   one hop is 5333 µs of audio");
  }

  p("");
  // Runs the case from scratch, golden checks included, and takes nothing from the tables above,
  // so the printed verdict does not depend on how the report was built.
  const auto [pass, detail] = harnessCase();
  p(std::string("H63 (the function HARNESS runs): ") + (pass ? "PASS" : "FAIL") + "  (" + detail + ")");
  // Read after harnessCase, so the elapsed time includes it. The steady clock is not moved by
  // changes to the system time.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  p(ReportText::format("section I elapsed %.1f s (timing)", elapsed));
}

}  // namespace SceneEval
