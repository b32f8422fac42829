// The SEP_EVAL report: header and material, sections A (pan sweeps) to H (mask memory), the
// closing line with the worst shadow identity, then the scene section I and the expander section
// J. Every line goes through one printer that writes and flushes it at once.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"

namespace SepEval {

namespace {

using detail::kAmbienceSeed;
using detail::kApplauseSeed;
using detail::dBtext;

// Within this translation unit the value feeds just the "seed 0x5C0E" label in section H. Changing
// it alters the printed text and not the audio, so it has to be kept equal to the seed the bed is
// really generated with.
constexpr uint64_t kScoreBedSeed = 23566;   // 0x5C0E, the synthetic score bed of the material
// Also a label value: antiPhaseAfterCentre takes no seed argument, so this constant must be kept
// in step by hand with the noise that function generates.
constexpr uint64_t kReportAntiPhaseSeed = 694033; // 0xA9711, the noise of the anti-phase measure

// The mask is computed from the mixture and then held fixed, which makes the filter linear:
// filtering each stem and adding the results must equal filtering the sum. What remains is
// rounding error; −107 dB is an amplitude ratio of about 4.5e-6. A much larger id means the shadow
// path no longer follows the bus, and the stem figures in that row cannot be relied on.
const char* const kIdClaim =
    "shadow filtering: every known stem is run through the mixture's own per-hop mask and cross-phase; "
    "'id' = shadow-sum vs bus, dB (verified to \u2212107 dB or better on every case run; exact by linearity "
    "given the mask)";

// With X = P + A, the primary error P − P̂ equals Â − A, the ambience error with its sign turned.
// Within one channel, ambience 10 dB below the primary therefore puts the two figures 10 dB apart.
const char* const kEsrNote =
    "ESR: P\u0302 = X \u2212 A\u0302, so ESR_P and ESR_A share one error energy and differ only by the stem-energy "
    "ratio; pooling is the per-channel linear mean excluding channels below 1e-6 of total; whether this "
    "pooling matches the published primary\u2013ambient extraction metrics is unverified";

// Widths and order are set by hand to line up with what row() prints, so the two change together.
// Section J.5 holds a second copy, indented by nine characters for its row prefix.
const char* const kRowHeader =
    "case                                      capture reject   sel  sel0   P\u2192S   A\u2192C  ESR_P ESR_A  "
    "ICC_A/\u00c2      ICLD_P/P\u0302     \u0394kurt   2f 2f-unc   AMD1    ADB  g(dB)    id";

// An empty optional means the 80 % level was not reached, so the row says "never" instead of
// showing a number that could be read as a time.
std::string attack(std::optional<double> v) { return v ? Text::format("%.0f", *v) : std::string("never"); }

// Counting in integers keeps each angle exact and makes the 45° end point certain: 0, 5, ... 45
// gives ten values. Section J.3 builds the same grid with its own loop, so a change here needs the
// same change there, or its shipped columns stop matching section A.
std::vector<double> panGrid() {
  std::vector<double> degs;
  for (int d = 0; d <= 45; d += 5) degs.push_back(d);
  return degs;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Running maximum, where a higher dB figure is a worse match. A NaN id compares false and leaves w
// as it was, while +infinity is taken over.
double worstOfReport(double w, double id) { return id > w ? id : w; }

// Unlike worstOfReport, a non-finite id yields 0.0 whatever w was. Real ids lie far below zero, so
// the 0.0 survives the later maxima: −118, then NaN, then −121 ends as 0.0 and shows up in the
// closing line of section J.
double worstOfFix(double w, double id) { return std::isfinite(id) ? std::max(w, id) : 0.0; }

// No value means the half-power point was not found on a sweep that ends at 45°, hence the text ">
// 45°".
std::string hp(std::optional<double> deg) { return deg ? Text::format("%.1f\u00b0", *deg) : std::string("> 45\u00b0"); }

std::string hz(std::optional<double> f) { return f ? Text::format("%.0f", *f) : std::string("none"); }

// The pointer to member lets one function print the times, the means or the shares of a timeline.
// Columns line up between rows only if the leads have equal length and the formats equal width, as
// "%5.1f" and "%5.2f" do. An empty timeline returns just the lead.
std::string maskRow(const std::string& lead, const std::vector<MaskPoint>& timeline, double MaskPoint::*field,
                    const char* format) {
  std::string out = lead;
  for (size_t i = 0; i < timeline.size(); ++i) {
    if (i) out += ' ';
    out += ReportText::format(format, timeline[i].*field);
  }
  return out;
}

// Sections F and J.6 both take their cases from here, which keeps their rows comparable. The list
// needs at least one speech source, because front() is read before anything else. Dry cases pass
// an empty bed, so their level argument of 0 has nothing to act on; the last group puts the bed at
// −6 dB.
std::vector<SepCorpus::Case> onsetCases(const Sources& src, const SepCorpus::Bed& amb, const SepCorpus::Bed& app) {
  const SepCorpus::Source& s0 = src.speech.front();
  std::vector<SepCorpus::Case> cases;
  for (const auto& x : src.speech) cases.push_back(SepCorpus::panned(x, 0, std::nullopt, 0, "speech (dry, centred)"));
  for (const auto& x : src.sung) cases.push_back(SepCorpus::panned(x, 0, std::nullopt, 0, "sung (dry, centred)"));
  cases.push_back(SepCorpus::bedOnly(amb, "ambience"));
  cases.push_back(SepCorpus::bedOnly(app, "applause"));
  for (const auto& b : src.beds) cases.push_back(SepCorpus::bedOnly(b, "bed"));
  cases.push_back(SepCorpus::reverberant(s0, "reverberant speech"));
  for (const auto& b : src.beds) cases.push_back(SepCorpus::panned(s0, 0, b, -6, "speech over bed"));
  return cases;
}

// Sections A to H call their measures with the expander switch set to false and carry the worst
// identity along in w. The material is built once at the top and handed to the scene and expander
// sections too, so figures from different sections refer to the same sources and the same noise
// realisations. A change to the stimuli therefore moves numbers throughout the report.
std::string report(const std::optional<std::string>& corpus, double seconds) {
  // The finite test is needed besides the limit, because NaN < 4 is false and would slip through.
  // Exactly 4 s is accepted.
  if (!std::isfinite(seconds) || seconds < 4) throw std::invalid_argument("SepEval::report needs at least 4 s");
  std::vector<std::string> lines;
  // The same printer object is later passed to SceneEval::report and sectionJ, so their lines
  // follow in order on the same output.
  const ReportLinePrinter p = printer(lines);
  // Started before the sources are prepared, so the elapsed time in the closing line includes
  // preparing the material but not the scene and expander sections, which run after that line.
  const auto started = std::chrono::steady_clock::now();
  // Start value well below a realistic identity figure, so the first measured id replaces it.
  double w = -300;

  // 1. Header.
  p("SEP_EVAL \u2014 separation step-1 metrics on the REAL ExtractionBus");
  // The cast cuts the length to whole seconds for the text alone: 12.7 prints as 12, while the
  // measures still receive 12.7.
  p("bus level: srcSC (pure extracted centre) and srcSL/srcSR (pure residuals), separation 1, 48 kHz; "
    "metrics from 1.0 s; " +
    std::to_string(int64_t(seconds)) + " s excerpts");
  p(kIdClaim);

  // 2. Material.
  const Sources M = sources(corpus, seconds);
  for (const auto& note : M.notes) p("note: " + note);
  for (const auto& s : M.speech) p("source speech: " + s.name + "  [" + s.origin + "]");
  for (const auto& s : M.sung) p("source sung:   " + s.name + "  [" + s.origin + "]");
  for (const auto& b : M.beds) p("source bed:    " + b.name + "  [" + b.origin + "]");
  // Both noise beds use fixed seeds and are generated once, so a difference between two sections
  // cannot come from a different noise realisation.
  const SepCorpus::Bed amb = SepCorpus::ambience(seconds, kAmbienceSeed);
  const SepCorpus::Bed app = SepCorpus::applause(seconds, kApplauseSeed);
  // The first speech and the first sung source are the standard pair for the later sections; both
  // lists must be non-empty for front() to be valid.
  const SepCorpus::Source& s0 = M.speech.front();
  const SepCorpus::Source& u0 = M.sung.front();
  // The entries hold pointers to amb and to elements of M.beds. They stay valid because both
  // objects are const and live until the function returns.
  std::vector<std::pair<std::string, const SepCorpus::Bed*>> K = {{"ambience", &amb}};
  for (const auto& b : M.beds) K.emplace_back("bed", &b);

  // 3. Section A: pan sweeps.
  p("");
  p("=== A. Pan sweep (constant-power, offset from centre toward L; gap 4) ===");
  // Worked values for the two closed forms: at 30° the plain mid keeps cos² = 0.75 of the centred
  // energy, about −1.2 dB, and the plain side holds ½·0.25 = 0.125, about −9.0 dB. A mask-attr of
  // 0 therefore means that the pan geometry alone explains the loss.
  p("cShare = source energy in C re source total; rel = re the centred value; mask-attr = rel \u2212 "
    "20\u00b7log10(cos offset), the mask-attributable part (geometry removed: a constant-power pan leaves "
    "cos\u00b2(offset) of the centred energy in the plain mid); near/far = residual energy on the near/far side "
    "re source total; farICC = far residual vs the far input (negative = out of phase); M/S side energy = the "
    "out-of-phase part of the far residual re source total (with a full mask it is the closed-form side energy "
    "of the plain mid/side split, \u00bd\u00b7sin\u00b2(offset)); n/a where the far input is exactly zero (hard pan)");
  struct Sweep {
    std::string label;
    const SepCorpus::Source* source;
    std::optional<SepCorpus::Bed> bed;
  };
  std::vector<Sweep> sweeps;
  // Takes at most two sources of each kind and copes with fewer. Together with the two ambience
  // sweeps below, that gives no more than six sweeps of ten angles.
  for (size_t i = 0; i < std::min<size_t>(2, M.speech.size()); ++i) sweeps.push_back({"dry", &M.speech[i], {}});
  for (size_t i = 0; i < std::min<size_t>(2, M.sung.size()); ++i) sweeps.push_back({"dry", &M.sung[i], {}});
  sweeps.push_back({"+ambience \u221210 dB", &s0, amb});
  sweeps.push_back({"+ambience \u221210 dB", &u0, amb});
  const std::vector<double> degs = panGrid();
  for (const auto& sw : sweeps) {
    // The −10 is the bed level in dB and has no effect on the dry sweeps, whose bed is empty. The
    // final false keeps the expander switch off.
    const PanSweep r = panSweep(*sw.source, degs, sw.bed, -10, false);
    p("-- " + sw.source->name + " [" + sw.label + "]  half-power point " + hp(r.halfPowerDeg) +
      " interpolated (5\u00b0 grid)" + Text::format(", max-power point %.0f\u00b0", r.maxPowerDeg));
    p("   deg  cShare    rel  mask-attr   near    far  farICC  M/S side energy  maskLF maskMF     id");
    for (const auto& row : r.rows) {
      // With a silent far channel the ratios against it have no denominator, so text replaces the
      // numbers; both strings are padded to the column width below.
      const std::string icc = row.farInputZero ? "n/a" : Text::format("%.2f", row.farICC);
      const std::string oop = row.farInputZero ? "n/a" : Text::format("%.1f", row.oopDB);
      p(ReportText::format("   %3.0f  %6.1f %6.1f  %9.1f %6.1f %6.1f  %@  %@   %5.2f  %5.2f %6.0f", row.deg,
                           row.cShareDB, row.cRelDB, row.maskAttrDB, row.nearResDB, row.farResDB,
                           Text::padLeft(icc, 6), Text::padLeft(oop, 15), row.maskLF, row.maskMF, row.identityDB));
      w = worstOfReport(w, row.identityDB);
    }
  }

  // 4. Section B: pan mixtures over ambience.
  p("");
  p("=== B. Pan mixtures with uncorrelated ambience at \u221210 dB ===");
  p("capture = primary in C re its own mono sum; reject = ambience in C re its mono sum; sel/sel0 = "
    "primary/ambience energy ratio in C at sep 1 / sep 0; P\u2192S = primary in the sides re primary input; "
    "A\u2192C = ambience in C re per-channel ambience; ESR in dB; ICC of true/extracted ambience; ICLD of "
    "true/extracted primary (n/a where the R truth is exactly 0); \u0394kurt = dry source vs C; 2f = 2f-model MMS "
    "of C vs the dry source (clipped to 0\u2013100), 2f-unc = the same mapping unclipped, AMD1 = AvgModDiff1 and "
    "ADB = the two MOVs it maps, g = the least-squares gain applied to C before scoring, dB (implementation "
    "unvalidated; PEAQ is level-sensitive; the size of the level penalty is not printed)");
  p(kEsrNote);
  p(kRowHeader);
  // This vector is reused by sections D and F, which clear or overwrite it first. Left-over
  // entries would be measured again under the wrong heading.
  std::vector<SepCorpus::Case> cases;
  for (const SepCorpus::Source* x : {&s0, &u0}) {
    // The class label comes from the name prefix, so a sung source whose name does not start with
    // "sung" would be listed as speech.
    const std::string cls = x->name.starts_with("sung") ? "sung" : "speech";
    for (double off : {0.0, 15.0, 30.0, 45.0}) cases.push_back(SepCorpus::panned(*x, off, amb, -10, cls));
  }
  for (const auto& c : cases) {
    const Figures f = evaluate(c, false);
    p(row(f));
    w = worstOfReport(w, f.identityDB);
  }

  // 5. Section C: inter-channel delay.
  p("");
  p("=== C. Inter-channel delay on a centred source (gap 3; R delayed) ===");
  p("capture = source in C re \u221a\u00bd\u00b7s (0 dB = full centred capture); sides = source share in the sides; "
    "comb = max\u2212min of the per-third change re 0 ms (200 Hz\u20138 kHz); drop = first third \u22653 dB below the "
    "0 ms case; theory = 1/(4d)");
  // Theory in the header text: a signal added to its copy delayed by d has the magnitude
  // |cos(πfd)|, which is 3 dB down at f = 1/(4d). That is 1000 Hz at 0.25 ms and 250 Hz at 1 ms.
  const std::vector<std::pair<std::string, std::optional<SepCorpus::Bed>>> variants = {
      {"dry", std::nullopt}, {"+ambience \u221210 dB", amb}};
  for (const auto& [label, bed] : variants) {
    for (const SepCorpus::Source* x : {&s0, &u0}) {
      // The position in this list matters: the per-third line further down reads rows[3] as the 1
      // ms case. At 48 kHz the delays are 0, 12, 24, 48 and 144 samples.
      const std::vector<DelayRow> rows = delaySweep(*x, {0, 0.25, 0.5, 1, 3}, bed, -10, false);
      p("-- " + x->name + " [" + label + "]");
      p("     ms  smp  capture  sides   comb    drop(Hz)  theory(Hz)    id");
      for (const auto& r : rows) {
        // At 0 ms the formula 1/(4d) has no finite value, so the column shows a dash.
        const std::string theory = std::isfinite(r.theoryHz) ? Text::format("%.0f", r.theoryHz) : "\u2014";
        p(ReportText::format("   %4.2f  %3d  %6.1f %6.1f %6.1f   %9@  %9@ %6.0f", r.ms, r.samples, r.captureDB,
                             r.sidesShareDB, r.combDepthDB, hz(r.firstDropHz), theory, r.identityDB));
        w = worstOfReport(w, r.identityDB);
      }
      std::string per = "   per-third change re 0 ms at 1 ms: ";
      const auto& centres = SepMetrics::thirds();
      for (size_t k = 0; k < centres.size(); ++k) {
        // Index 3 is the 1 ms row. If the row or one of its thirds is absent, NaN goes to dBtext,
        // so the line keeps one entry per band centre instead of reading past the end.
        const double v = rows.size() > 3 && k < rows[3].thirdsRel.size() ? rows[3].thirdsRel[k]
                                                                          : std::numeric_limits<double>::quiet_NaN();
        if (k) per += ' ';
        per += ReportText::format("%.0f:%@", centres[k], dBtext(v));
      }
      p(per);
    }
  }

  // 6. Section D: leakage.
  p("");
  p("=== D. Leakage: ambience, applause, reverberant voice, centred voice over beds ===");
  p("columns as in B");
  p(kEsrNote);
  p(kRowHeader);
  cases.clear();
  cases.push_back(SepCorpus::bedOnly(amb, "ambience"));
  cases.push_back(SepCorpus::bedOnly(app, "applause"));
  for (const auto& b : M.beds) cases.push_back(SepCorpus::bedOnly(b, "bed"));
  cases.push_back(SepCorpus::panned(s0, 0, amb, 0, "speech"));
  cases.push_back(SepCorpus::panned(s0, 0, app, 0, "speech"));
  cases.push_back(SepCorpus::reverberant(s0, "speech"));
  cases.push_back(SepCorpus::reverberant(u0, "sung"));
  for (const auto& b : M.beds) {
    cases.push_back(SepCorpus::panned(s0, 0, b, -6, "speech"));
    cases.push_back(SepCorpus::panned(u0, 0, b, -6, "sung"));
  }
  // The figures are kept because section E prints its pause columns from them, which spares a
  // second run of the same cases.
  std::vector<Figures> dFigures;
  for (const auto& c : cases) {
    dFigures.push_back(evaluate(c, false));
    p(row(dFigures.back()));
    w = worstOfReport(w, dFigures.back().identityDB);
  }

  // 7. Section E: speech-free segments, from the D figures.
  p("");
  p("=== E. Speech-free segments: centred speech with pauses over a bed ===");
  p("pause leak = C-lane energy re the plain mono sum in frames where the speech stem is > 35 dB below its peak; "
    "bed-in-C = the bed's own C share while speech is active");
  for (const auto& f : dFigures) {
    // Cases without pause frames have nothing to average and are left out of this section.
    if (f.pauseFrames <= 0) continue;
    // The factor 0.02 is the frame length in seconds: 150 frames print as 3.0 s.
    p(ReportText::format("   %@  pause leak %@ dB over %d frames (%.1f s); bed-in-C during speech %@ dB; bed "
                         "rejection overall %@ dB",
                         f.name, dBtext(f.pauseLeakDB), f.pauseFrames, f.pauseFrames * 0.02,
                         dBtext(f.bedInCSpeechDB), dBtext(f.rejectionDB)));
  }

  // 8. Section F: onset gate per content class.
  p("");
  p("=== F. Onset gate per content class (fraction of hop\u00d7bin cells from 1 s; whole excerpt beside it) ===");
  p(std::string("open = fast power > 1.5 \u00d7 slow; won = the onset path raised psi above the slow value; ") +
    "from 1 s = counters snapshotted at hop " + std::to_string(SepBusProbe::kWarmHops) +
    ", the fresh-bus start-up " + "excluded like every other metric; whole excerpt incl. start-up = the first step-1 table");
  cases = onsetCases(M, amb, app);
  for (const auto& c : cases) {
    const SepBusProbe probe = SepBusProbe::run(c.l, c.r, false);
    // The whole-excerpt fractions are worked out here from the raw counters, start-up included,
    // whereas the two probe methods supply the fractions from 1 s. The clamp below keeps the
    // divisor at 1 when no hop was run.
    int64_t cells = probe.hops * SepBusProbe::kBins;
    if (cells < 2) cells = 1;
    p(ReportText::format("   %-26@ from 1 s: open %.3f  won %.3f   whole excerpt incl. start-up: open %.3f  won "
                         "%.3f   %@",
                         c.cls, probe.onsetOpenFraction(), probe.onsetWonFraction(),
                         double(probe.onsetOpenBins) / double(cells), double(probe.onsetWonBins) / double(cells),
                         c.name));
  }
  cases.clear();

  // 9. Section G: entrance attack.
  p("");
  p("=== G. Entrance attack: a centred source enters over 2 s of a running bed ===");
  p("t = 0 at the source's first active 20 ms frame. shadow = the capture ratio rms(source's own C "
    "share)/rms(\u221a\u00bd\u00b7s) reaching 80 % of its steady value (last second; latency excluded); mix 1\u20134k "
    "= EXTRACT_DIAG definition (bus C 1\u20134 kHz RMS reaching 80 % of its steady value, incl. the 16 ms latency "
    "and the bed's own C share)");
  for (const SepCorpus::Source* x : {&s0, &u0}) {
    for (const auto& [label, bed] : K) {
      // The length is fixed at 6 s whatever the report's excerpt length, and J.7 uses the same
      // arguments, so attack times stay comparable between reports of different lengths.
      const Entrance e = entrance(*x, *bed, 0, 6, false);
      p(ReportText::format("   %@ over %@ (0 dB): shadow broadband %@ ms, shadow 1\u20134k %@ ms, mix 1\u20134k %@ ms  "
                           "(id %.0f)",
                           x->name, label, attack(e.shadowMs), attack(e.shadowBandMs), attack(e.mixBandMs),
                           e.identityDB));
      w = worstOfReport(w, e.identityDB);
    }
  }

  // 10. Section H: mask memory.
  p("");
  p("=== H. Mask memory: does the mask let go when the centred source stops? ===");
  p("LF = 94\u20131200 Hz cells (B31 authority 1). mean = mean final mask; >0.9 = share of cells above 0.9; each over "
    "the half second ending at t. 'after stop' = the bed's C share re its mono sum from 1 s after the source "
    "stops (shadow); 'bed only' = the same span with no source ever");
  for (const auto& [label, bed] : K) {
    const MaskRelease m = maskRelease(s0, *bed, 0, 3, seconds, false);
    // Generated beds are identified by their seed so that the run can be repeated; other beds show
    // their origin text.
    std::string bedText = bed->origin;
    if (label == "ambience")
      bedText = Text::format("seed 0x%llX", (unsigned long long)kAmbienceSeed);
    else if (bed->origin == "synthetic")
      bedText = Text::format("seed 0x%llX", (unsigned long long)kScoreBedSeed);
    p(ReportText::format("-- %@ 0\u20133 s then %@ alone (%@: %.0f s excerpt, %@): bed in C after stop %@ dB, bed "
                         "only %@ dB (id %.0f); B31 replica replay max |\u0394mask| src+bed %.1e, bed only %.1e "
                         "(%d hops \u00d7 513 bins)",
                         s0.name, label, label, seconds, bedText, dBtext(m.afterStopDB), dBtext(m.bedOnlyDB),
                         m.identityDB, m.replayWithSource, m.replayBedOnly, m.hops - 1));
    // The time row is taken from withSource alone. The bed-only rows below line up with it only as
    // long as both timelines are sampled at the same instants.
    p(maskRow("   t(s)      ", m.withSource, &MaskPoint::t, "%5.1f"));
    p(maskRow("   src+bed   ", m.withSource, &MaskPoint::mean, "%5.2f"));
    p(maskRow("   >0.9      ", m.withSource, &MaskPoint::above, "%5.2f"));
    p(maskRow("   bed only  ", m.bedOnly, &MaskPoint::mean, "%5.2f"));
    p(maskRow("   >0.9      ", m.bedOnly, &MaskPoint::above, "%5.2f"));
    w = worstOfReport(w, m.identityDB);
  }
  // The identity of this run is folded into the worst figure in the closing line itself, not here.
  const AntiPhase anti = antiPhaseAfterCentre(s0, 3, seconds, false);
  p(ReportText::format("-- anti-phase noise (L = n, R = \u2212n) after %@ 0\u20133 s: anti-phase content in C %@ dB re "
                       "per channel; the same signal on a fresh bus %@ dB (self-test 3 asks < \u221230 dB, fresh bus "
                       "only) (id %.0f); n = ambience generator L (seed 0x%llX, %.0f %% of energy below 1.2 kHz), "
                       "source stops at %.0f s",
                       s0.name, dBtext(anti.afterDB), dBtext(anti.freshDB), anti.identityDB, kReportAntiPhaseSeed,
                       anti.lfShare * 100, 3.0));
  p("");
  for (const auto& line : b31SteadyLines()) p(line);
  p("");

  // 11. Closing line.
  p(ReportText::format("worst shadow identity over every case: %.1f dB; elapsed %.1f s",
                       worstOfReport(w, anti.identityDB), secondsSince(started)));

  // 12, 13. The scene section and the expander section.
  SceneEval::report(s0, u0, seconds, p);
  // Section J keeps its own worst figure and prints it at its end; the closing line above is
  // already out by now and does not include it.
  sectionJ(M, amb, app, seconds, p);
  return "";
}

}  // namespace SepEval
