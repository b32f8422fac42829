// The DIFFUSE_EVAL report: the title, the diffuse stage's constants (section K) and sections A
// to I, each line written to standard output as soon as its section is ready, then the elapsed
// time. Nothing is asserted here; the verdicts belong to the harness gate.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "platform/ReportText.hpp"
#include "render/LayoutDiffuse.hpp"

namespace DiffuseEval {

namespace {

using ReportText::format;

// Written as raw bytes, so a percent sign in a finished line is not read as a format. The flush
// lets a reader follow a long run and keeps what was printed if a later section throws.
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void out(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) out(l);
}

float gD(float s) { return LayoutDiffuse::sepGain(s); }

// The figures are read from LayoutDiffuse at run time, so they follow a change of the constants;
// the descriptive words around them are fixed text and have to be kept in step by hand.
void sectionK() {
  out("=== K. Constants (provisional, unmeasured against ears) ===");
  // Samples between taps at 48 kHz, computed as a double; the int() in the line below drops any
  // fraction.
  const double segment = 48000.0 / LayoutDiffuse::kTapsPerSecond;
  // The envelope constant is negated because the text already carries the minus sign.
  out(format("decorrelator: velvet-noise FIR, %.0f taps/s (one ±1 tap per %d-sample segment at %.0f Hz), length < %.0f "
             "ms, envelope −%.0f dB at the length, unity power by construction; one seed per DEVICE (FNV-1a 64 of its "
             "uid), mixed with the lane index (splitmix64); band-limited variant CARRIED by distant lanes (no row: rear, "
             "height, or a front role beyond ±60°; the plan knows no range) and played by none — only the floor would "
             "play it, and the floor is inert under the additive law: taps from %.0f ms through a %.0f Hz one-pole, "
             "renormalised to unit energy",
             LayoutDiffuse::kTapsPerSecond, int(segment), 48000.0, LayoutDiffuse::kMaxLengthMs,
             -LayoutDiffuse::kEnvelopeDB, LayoutDiffuse::kBandSplitMs, LayoutDiffuse::kBandHz));
  // By the printed formula, 0.25 gives √0.4375 ≈ 0.661 and 0.5 gives √0.75 ≈ 0.866. The numbers
  // come from the kernel's function and not from the formula, so a disagreement shows that the
  // text has gone stale.
  out(format("separation law of a decorrelated term: gD(s) = √(s(2 − s)) — gD(0.25) %.3f, gD(0.5) %.3f, gD(0.75) %.3f, "
             "gD(1) %.3f",
             double(gD(0.25f)), double(gD(0.5f)), double(gD(0.75f)), double(gD(1.0f))));
  out(format("floor: %.1f dB (ρ %.4f), UNMEASURED; pair trigger %.1f°; pair allpass ±%.1f (B12's Vickers: 4 one-poles at "
             "0.382, 96-sample Schroeder allpass); D history rings %d samples (mirrored)",
             LayoutDiffuse::rearFloorDB, double(LayoutDiffuse::rearFloorRho()), LayoutDiffuse::kPairTriggerDeg,
             double(LayoutDiffuse::kPairG), LayoutDiffuse::kRing));
  out("");
}

void sectionA() {
  out("=== A. The per-device filter table (every lane of the printed fixtures; measured gain = impulse-response energy "
      "through the kernel's own routine) ===");
  out(filterTableLines(filterRows()));
  out("");
}

// Measures what the coherence estimator reports for two unrelated noises. An average over a finite
// window does not reach zero, so lane coherences near this value cannot be told from none. NaN is
// printed if the estimator yields no value.
double estimatorFloor() {
  const LayoutInput n = noise(1, 388817);
  const std::optional<double> c = hfCoherence(cspec(n.chans[0], 0, 19200), cspec(n.chans[1], 0, 19200));
  return c ? *c : NAN;
}

}  // namespace

// Turns the rows into text: a heading per device, a line per lane, and a closing line on other
// sample rates. It computes no filter itself, so it can be given rows from any source.
std::vector<std::string> filterTableLines(const std::vector<FilterRow>& rows) {
  std::vector<std::string> lines;
  int longest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const FilterRow& r = rows[i];
    // The heading appears when the uid differs from the row before, so a device's lanes must be
    // adjacent in rows; a device that comes back later gets its heading again.
    if (i == 0 || r.lane.uid != rows[i - 1].lane.uid) {
      lines.push_back(format("device %@: seed %016llX (FNV-1a 64 of the uid)", r.lane.uid,
                             LayoutDiffuse::deviceSeed(r.lane.uid)));
    }
    lines.push_back(format(
        "  %@ (first seen in %@): lane seed %016llX, %d taps, last tap %.3f ms, split at tap %d, tail coefficient "
        "%.4f; variant on its engaged path: %@; gain full band %+.5f dB, band-limited %+.5f dB; band-limited energy "
        "after 30 ms %.1f dB; the variant's power per third octave 50 Hz–16 kHz %+.2f … %+.2f dB",
        r.key, r.fixture, r.lane.seed, int(r.lane.delays.size()), r.lengthMs, r.lane.split, double(r.lane.lpA),
        r.variant, r.gainDB, r.gainBandDB, r.afterDB, r.thirdsMin, r.thirdsMax));
    longest = std::max(longest, r.lane.length);
  }
  // length counts samples from delay 0, so the last tap sits one below it. Tap positions are fixed
  // in samples, hence their time changes with the rate: a tap at sample 1400 is 29.2 ms at 48 kHz,
  // 31.7 ms at 44.1 kHz and 14.6 ms at 96 kHz.
  const int n = longest - 1;
  lines.push_back(format(
      "the taps are designed at the lane's creation rate (here %.0f Hz) and carried lanes keep them across Starts "
      "(UNVERIFIED away from 48 kHz; not rebuilt in this step): the longest lane above (last tap at sample %d) would "
      "end at %.2f ms in a 44.1 kHz session (past the %.0f ms bound) and at %.2f ms in a 96 kHz one",
      48000.0, n, n / 44100.0 * 1000.0, 30.0, n / 96000.0 * 1000.0));
  return lines;
}

// Prints as it goes and returns an empty string, so a caller that also prints the result adds no
// second copy of the text. Most headings are written before their section is computed, which shows
// where a slow run currently is.
std::string report() {
  const auto start = std::chrono::steady_clock::now();
  out("DIFFUSE_EVAL — option B, step 5: the N-output decorrelator, the rear-to-front diffuse floor and the HF-only pair "
      "decorrelation, all inside the ENGAGED path of the part 2 renderer (docs/layout-free-rendering-2026-10-18.md). "
      "Real chain, offline, synthetic programmes, one realisation each; nobody has listened. 'with' = every step-5 bit "
      "FORCED on (the harness; the app's default is none — LayoutDiffuse.appDefault, pending the owner's Q12 / Q13); "
      "'without' = none (the part-2 law: what an engaged plan plays in the app). Azimuths − = left.");
  out("");
  sectionK();
  sectionA();

  out("=== B. The pair trigger: decisions per fixture, and the allpass itself ===");
  out(triggerLines());
  out("");

  // The estimator's floor is part of this heading, so it is measured before the heading can
  // appear.
  out(format("=== C. Comb policy: pairwise HF coherence (third octaves 2–16 kHz, band coherence of the burst's steady "
             "window, Welch 1024 / 512) of every pair of lanes on different devices, per pan-sweep position — with step "
             "5 | without. The estimator's floor (two independent white noises, the same window): %.3f ===",
             estimatorFloor()));
  out(comb().lines);
  out("");

  out("=== D. DLD and Δkurt_PI (B2 instruments, uncalibrated; regression figures, not image quality) ===");
  out(b2Lines());
  out("");

  out("=== E. Conservation: direct + diffuse against the extractor's input, per band ===");
  out(conservation(true).lines);
  out("");

  out("=== F. The floor ===");
  out(floor(true).lines);
  out("");

  out("=== G. Additivity ===");
  out(additivity(true).lines);
  out("");

  out("=== H. Continuity: the c = 0 rail, separation 0, c = 0 with the bits forced, the engage hand-off, the pair "
      "allpass's step ===");
  out(rail().lines);
  // Kept in a variable because the lines and the two flags below must come from the same run; a
  // second call would repeat the work.
  const Cont c = continuity(true);
  out(c.lines);
  out(format("two runs bit-identical (R5 and R5c, dlg, sep 1, with step 5): %@; finite: %@",
             c.deterministic ? "yes" : "NO", c.finite ? "yes" : "NO"));
  out("");

  out("=== I. Cost per callback and allocation ===");
  out(costLines(15));
  out(alloc().line);
  out("");

  // Taken from the steady clock, so an adjustment of the system time during the run cannot distort
  // it. It includes the printing.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out(format("elapsed %.1f s", seconds));
  return {};
}

}  // namespace DiffuseEval
