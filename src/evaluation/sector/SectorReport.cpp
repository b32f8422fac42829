// The SECTOR_EVAL report: a headless, offline report on the extraction bus's optional sector
// lanes. It builds its own stimuli, runs the sector measures in a fixed order and prints nine
// sections of figures, each line as soon as it is ready. It passes no verdict (the sector
// harness case gates on the same measures).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "evaluation/scene/SceneBusGolden.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/Text.hpp"

namespace SectorEval {

namespace {


// Writes by length, so a percent sign in the text is not read as a format. The flush makes each
// line visible at once, even if a later section takes long or stops.
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Adds the separator from the second part on; no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

// A figure as text: "−∞" for minus infinity, "—" for any other non-finite value.
std::string cell(double v, const char* fmt) {
  // Minus infinity has to be tested first, since isfinite rejects it along with NaN and plus
  // infinity.
  if (v == -kInf) return "\u2212\u221e";
  if (!std::isfinite(v)) return "\u2014";
  return Text::format(fmt, v);
}

// A stimulus with its label. It owns both channels, so the rows do not depend on the objects they
// were built from.
struct Named {
  std::string name;
  Signal l, r;
};

// Looks a stimulus up by its exact label and falls back to the first entry when none matches. The
// list must not be empty.
const Named& byName(const std::vector<Named>& cases, const std::string& name) {
  for (const Named& c : cases)
    if (c.name == name) return c;
  return cases.front();
}

}  // namespace

// Takes the vector by value so that sorting leaves the caller's order alone. After sorting, the
// ends are the minimum and the maximum; an empty list gives NaN for both.
MinMedMax mm(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {v.empty() ? nan : v.front(), SceneEval::median(v), v.empty() ? nan : v.back()};
}

// Finds the hop counts quoted in the header by stepping the two recursions in float, including
// their snaps, instead of solving them on paper.
HeaderFigures headerFigures() {
  HeaderFigures h;
  // Confidence slew from 0 toward 1 at the rise coefficient.
  float c = 0;
  // −1 means not reached yet, and 25 is the value kept if the snap never occurs within the loop.
  h.within1 = -1;
  h.snap = 25;
  for (int hop = 1; hop <= 25; ++hop) {
    // One rise step toward 1: c becomes 0.5, 0.75, 0.875 and so on, so the distance left after n
    // hops is 2^−n.
    const float prod = c * 0.5f;
    c = prod + 0.5f;
    // 2^−6 = 0.0156 is still too far and 2^−7 = 0.0078 is within 1 %, so this records hop 7.
    if (h.within1 < 0 && 1.0f - c <= 0.01f) h.within1 = hop;
    // 2^−20 ≈ 9.5e-7 is the first distance below 1e-6, so the snap falls on hop 20.
    if (std::fabs(1.0f - c) < 1e-6f) {
      if (h.within1 < 0) h.within1 = hop;
      h.snap = hop;
      break;
    }
  }
  if (h.within1 < 0) h.within1 = h.snap;
  // The fade up and back down.
  float mix = 0;
  // Each hop closes 5 % of the remaining distance: 0.05, 0.0975, 0.1426 and on. The count limit
  // ends the loop even if 1 were never reached.
  while (mix < 1.0f && h.fadeUp < 10000) {
    const float step = (1.0f - mix) * 0.05f;
    mix = mix + step;
    // The recursion alone would approach 1 without a clear end. The snap comes once 0.95^n drops
    // below 0.001, which is at n = 135.
    if (mix > 0.999f) mix = 1.0f;
    ++h.fadeUp;
  }
  // The way down starts from exactly 1 and loses 5 % per hop until it falls below 0.001 and is set
  // to 0, again after 135 hops.
  if (mix > 0)
    while (mix > 0.0f) {
      const float step = (0.0f - mix) * 0.05f;
      mix = mix + step;
      if (mix < 0.001f) mix = 0.0f;
      ++h.fadeDown;
    }
  return h;
}

// Prints the whole report to standard output and returns an empty string. The stimuli are built
// once and shared by the sections. Since the metrics begin one second into the output, seconds has
// to be larger than that.
std::string report(double seconds) {
  // The steady clock cannot jump when the system time is changed, so the elapsed figures stay
  // valid.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const HeaderFigures hf = headerFigures();
  // Sample count at 48 kHz, with a fraction of a sample cut off: 4 s gives 192000.
  const int64_t n = int64_t(seconds * 48000);

  // Header.
  out("SECTOR_EVAL — layout-free rendering step 3, part 1: option B's sector lanes in ExtractionBus (sectorsOn, default off; no setter or reader outside the harness; docs/kept-retired-2026-10-19.md §6 C2/C6, frame amended 19 Oct). Measurement only; no kernel reads these lanes.");
  out(std::string("lanes: S−2…S+2 at t = −1, −0.5, 0, 0.5, 1 (t = tanθ/tan30°, θ 0°, ±16.10°, ±30°, − = left), DL, DR; W_can[L,k] = 1 − t_k, W_can[R,k] = 1 + t_k; M in L's frame where the channels are correlated, the plain sum where the c gate is set; every sector back-rotated on R (S_kR, the probe lanes); one hop per call, separation 1, 48 kHz, metrics from 1.0 s of output; dB re input = re E[PL] + E[PR]; ") + Text::format("%.0f s excerpts", seconds));
  // The hop and the time constants are written as finished numbers. A hop is 256 / 48000 s =
  // 5333.3 µs; −5.333 / ln 0.5 = 7.69 ms and −5.333 / ln 0.9 = 50.6 ms. If a coefficient changes,
  // its constant has to change with it.
  out(Text::format("confidence law: c ← slew(q); q = 1 where the c gate is set (|PI| > %.2f sets, < %.2f releases), else IC (step 1's candidate, scored there on |PI| ≤ 0.9 only; q = 1 above the gate is new here, unmeasured), 0 on a silent band; rise %.2f / fall %.2f per hop: τ = −hop/ln(coef) = %.1f ms / %.1f ms at the %.0f µs hop; from c = 0 within 1 %% of q after %lld hops, snapped to q (|q − c| < %.0e) after %lld; c used = min(c, ceiling), the ceiling not slewed; d = (1 − diffuseGated) × anti-phase weight (cos∠ΣΦlr ramp ±%.1f) where |PI| ≤ 0.9, 1 above (no hysteresis)", double(0.9f), double(0.85f), double(0.5f), double(0.9f), 7.694373551407804,
                   50.61983570473774, 5333.333333333333, (long long)hf.within1, 1e-6, (long long)hf.snap, 0.2));
  // The fade's time constant follows in the same way: −5.333 / ln 0.95 = 103.98 ms. The hop counts
  // come from the simulation above, and 135 hops are 135 · 5.333 / 1000 = 0.72 s.
  out(Text::format("fade: mix += (target − mix)·%.2f per hop (τ = −hop/ln(1 − %.2f) = %.0f ms), snapped to 1 above %.3f and to 0 below %.3f: from 0 it reaches 1 in %lld hops (%.2f s: the engage ramp), from 1 it reaches 0 in %lld hops (%.2f s; the lanes are computed at full cost throughout)", 0.05, 0.05, 103.97720239005398, 0.999, 0.001, (long long)hf.fadeUp,
                   hf.fadeUp * 5.333333333333333 / 1000, (long long)hf.fadeDown, hf.fadeDown * 5.333333333333333 / 1000));
  {
    // This bus processes no audio. It is created to read the band layout and is released at the
    // end of the block.
    auto bus = std::make_unique<ExtractionBus>(48000.0);
    const ExtractionBus::SectorBands b = bus->harnessSectorBands();
    // Bands below s belong to the scene bus. Those from s to total are the top bands that the
    // sector code adds.
    const int s = b.sceneBands, total = int(b.c.size());
    std::vector<std::string> top;
    // hi is one past the last bin, hence the −1. A bin is 48000 / 1024 = 46.875 Hz wide, so bin 64
    // lies at 3000 Hz.
    for (int m = s; m < total; ++m)
      top.push_back(Text::format("%lld\u2013%lld (%.0f\u2013%.0f Hz)", (long long)b.lo[size_t(m)],
                                 (long long)(b.hi[size_t(m)] - 1), b.lo[size_t(m)] * 48000.0 / 1024,
                                 (b.hi[size_t(m)] - 1) * 48000.0 / 1024));
    out(Text::format("bands: the scene bus's %lld (bins %lld–%lld; bins below %lld take band 0's figures), then %lld top bands computed by the sectors: bins %s", (long long)s, (long long)b.lo[0], (long long)(b.hi[size_t(s - 1)] - 1),
                     (long long)b.lo[0], (long long)(total - s), joined(top, ", ").c_str()));
  }
  out("");

  // 1. The twelve lanes.
  out("=== 1. The twelve lanes (read-only check) ===");
  {
    // The same measures as the harness case, printed as counts without a verdict. The hop count,
    // energy and toggle count show whether the sectors really ran during the comparison.
    const Prints p = fingerprints();
    out(std::string("fingerprints vs ") + SceneEval::goldenLabel +
        Text::format(" (SceneBusGolden, 480-frame calls, sep 0.5): %lld/12 sectors off, %lld/12 on (%lld sector hops, sector-lane energy %.6g), %lld/12 toggled every 37 calls (%lld toggles); constants-free on = off = toggled: %s", (long long)p.off, (long long)p.on, (long long)p.onHops, p.onEnergy, (long long)p.tog,
                     (long long)p.toggles, p.equal ? "yes" : ("NO: " + joined(p.differing, ", ")).c_str()));
    const SceneBusGolden::Mixture g = SceneBusGolden::mixture();
    // The first pair leaves Trifield and B31 off at separation 0.5, the second switches both on at
    // separation 1.
    const Equality a = twelveEqual(g.l, g.r, false, false, 0.5f);
    const Equality b = twelveEqual(g.l, g.r, true, true, 1.0f);
    out(Text::format("one hop per call, sectors on vs off within this build: %lld/12 lanes bit-identical (sep 0.5); %lld/12 with Trifield and the B31 switch on (sep 1)", (long long)a.lanes, (long long)b.lanes));
    std::vector<std::string> texts;
    for (const PathResult& s : shippedPaths())
      texts.push_back(s.name + " " + std::to_string(s.lanes) + "/12 (" + std::to_string(s.hops) + " sector hops)");
    out("shipped paths, sectors on vs off within this build: " + joined(texts, "; "));
    out("");
  }

  // The stimuli.
  const Signal noiseL = SceneEval::noise(int(n), 6211489, 0.1f);
  const Signal noiseR = SceneEval::noise(int(n), 6211490, 0.1f);
  const Signal speech = SepCorpus::speechProxy(seconds, 6024900, 115);
  const Signal sung = SepCorpus::sungProxy(seconds, 5310181, 220);
  // The sources pair the samples with a label and an origin for the corpus functions used in
  // sections 4 to 6.
  const SepCorpus::Source speechSrc{"speech proxy", speech, "synthetic"};
  const SepCorpus::Source sungSrc{"sung proxy", sung, "synthetic"};
  const SepCorpus::Bed bed = SepCorpus::ambience(seconds, 670494);
  const SceneBusGolden::Mixture golden = SceneBusGolden::mixture();
  // Builds the panned speech with the ambience at a chosen level; everything else stays fixed. The
  // gains 0.866 and 0.5 have squares that add to 1, so the pan does not change the power.
  auto speechMix = [&](double bedDB) {
    return SepCorpus::mix("speech proxy pan 15\u00b0", "speech", scaled(speech, 0.8660254f), scaled(speech, 0.5f),
                          speech, bed, bedDB, speech, "synthetic");
  };
  const SepCorpus::Case mix10 = speechMix(-10), mix0 = speechMix(0);
  const SepCorpus::Case reverb = SepCorpus::reverberant(speechSrc, "speech");
  // The labels double as lookup keys for sections 2 and 7. A label changed here must be changed
  // there letter for letter, or byName returns the golden mixture instead. That mixture has its
  // own length and does not follow seconds.
  const std::vector<Named> cases = {
      {"golden mixture (3 s)", golden.l, golden.r},
      {"uncorrelated noise", noiseL, noiseR},
      {"speech 15\u00b0 + ambience \u221210 dB", mix10.l, mix10.r},
      {"speech 15\u00b0 + ambience 0 dB", mix0.l, mix0.r},
      {"noise delayed 0.5 ms", noiseL, SepCorpus::delayed(noiseL, 24)},
      {"polarity-inverted noise", noiseL, scaled(noiseL, -1.0f)},
      {"reverberant speech", reverb.l, reverb.r},
      {"ambience bed alone", bed.l, bed.r},
      {"mono noise", noiseL, noiseL},
  };

  // 2. Conservation.
  out("=== 2. Conservation: Σ_k W_can·S_k + D against the plain input (dB re input) ===");
  out("an identity by construction (DL/DR are subtractions): it checks the OLA/FIFO/fade bookkeeping, not the lane algebra (§3–§6 test that). L = Σ W_can[L,k]·S_k + DL − PL; R exact = Σ W_can[R,k]·S_kR + DR − PR (S_kR: the R-frame copies, the harness probe lanes); R with L-frame sectors = the sectors played unrotated on R (today's SC + SR − PR beside it has the same form)");
  out("   case                              L exact   R exact   R, L-frame   today SC+SL / SC+SR");
  // These labels choose the rows and their order; the other stimuli are left to section 7.
  for (const char* name : {"golden mixture (3 s)", "uncorrelated noise", "speech 15\u00b0 + ambience \u221210 dB",
                           "noise delayed 0.5 ms", "polarity-inverted noise", "reverberant speech"}) {
    const Named& c = byName(cases, name);
    // The probe options are used because the exact figure for R is composed from the R-frame
    // copies of the sectors. The residual is measured from kFrom on.
    const Cons k = conservation(run(c.l, c.r, probeOpts()), kFrom);
    out(Text::format("   %s %s  %s  %s   %s / %s", Text::padRight(c.name, 32).c_str(), Text::padLeft(fmtDB(k.l), 8).c_str(),
                     Text::padLeft(fmtDB(k.r), 8).c_str(), Text::padLeft(fmtDB(k.rRendered), 10).c_str(),
                     fmtDB(k.todayL).c_str(), fmtDB(k.todayR).c_str()));
  }
  out("");

  // 3. The C2 table.
  out("=== 3. The C2 table: one level-panned source through today's SC/SL/SR and through S0/S_k ===");
  out("columns, per lane: the signed regression gain re the mono source and, in brackets, its level in dB re the "
      "source; today = the real bus lanes composed as the render kernel mixes them, before the voicing chain "
      "(presence, cfComp and cfShelf left out), phantom feed at cfG 1, B31 switch off (the shipped default): "
      "{L,R}: L = (1\u2212s)\u00b7BL + s\u00b7(SL + SC); {L,R,C}: L = (1\u2212s)\u00b7BL + s\u00b7SL, "
      "C = 2(1\u2212s)\u00b7BC + 2s\u00b7SC; [LF]/[HF] = the hand-computed steady state the figure lies nearer; "
      "today B31 on = the same with the switch on; B = the sector composition ({L,R}: the pair plays every sector "
      "at W_can and D, R from the R-frame copies; {L,R,C}: the C device takes 2s\u00b7S0, the pair its non-S0 "
      "sectors and D); hand B = the arithmetic expectation with c = d = 1, D = 0, share h0(t) = max(0, 1 \u2212 2|t|); "
      "hand today = a constant-coherence replica of the mask recursion (coherence 2ab/(a\u00b2+b\u00b2) from 0, 400 "
      "frames) at authority 1 (LF) and 0 (HF), switch off and on, which is not the bus");
  // Speech and white noise pass through the same grid of three pan indices and two separations, so
  // a difference between the two tables is due to the spectrum of the source.
  for (const std::string& line : c2Lines(speech, "speech proxy", {0.25, 0.5, 0.75}, {0.5, 1.0})) out("   " + line);
  for (const std::string& line : c2Lines(noiseL, "white noise", {0.25, 0.5, 0.75}, {0.5, 1.0})) out("   " + line);
  out("");

  // 4. Level-pan identity.
  std::vector<double> offsets;
  // Nineteen offsets from −45° to +45° in steps of 5°. Section 6 walks the same list, so its rows
  // can be set beside those of section 4.
  for (int o = -45; o <= 45; o += 5) offsets.push_back(o);
  out("=== 4. Single-source level-pan identity on the ±30° pair (sectors alone; R from the R-frame copies) ===");
  out("constant-power pan, offset toward L (negative: toward R); direct L = Σ W_can[L,k]·S_k, direct R = Σ W_can[R,k]·S_kR; gain re the true channel gain (dB); residual |direct − input| per side (dB re that side, re total where the side is silent); D share; mean c (energy-weighted). At zero inter-channel phase only");
  // Pairs a label with a pointer, so the two signals are not copied into the list.
  for (const auto& [name, sig] : {std::pair<const char*, const Signal*>{"white noise", &noiseL}, {"speech proxy", &speech}}) {
    out(std::string("-- ") + name);
    out("   offset   true θ    L gain    R gain   L resid   R resid     D %     c̄");
    for (const IdRow& row : identity(*sig, offsets)) {
      // A NaN gain marks a side without signal and is shown as a word. Padding comes after this
      // step, so the column keeps its width either way.
      auto gain = [](double v) { return std::isnan(v) ? std::string("silent") : Text::format("%+8.3f", v); };
      out(Text::format("   %5.0f\u00b0 %+7.2f\u00b0 %s  %s  %s  %s  %6.2f  %.3f", row.off, row.theta,
                       Text::padLeft(gain(row.lDB), 8).c_str(), Text::padLeft(gain(row.rDB), 8).c_str(),
                       Text::padLeft(cell(row.lErr, "%.2f"), 8).c_str(), Text::padLeft(cell(row.rErr, "%.2f"), 8).c_str(),
                       row.dPct, row.c));
    }
  }
  out("");

  // 5. D.
  out("=== 5. Fraction routed to D (and where the rest goes) ===");
  out("lane levels in dB re input; c̄, d̄ energy-weighted over bands and hops; conservation columns as in 2");
  // The general D cases come first. The delayed speech follows in its own block because its rows
  // are needed again in 5d.
  for (const std::string& line : dLines(dCases(seconds))) out(line);
  out("-- delay-panned speech proxy (R delayed, both 0.7071)");
  // Kept beyond this table: the same three delays are added to the frequency split below, so both
  // tables describe the same signals.
  std::vector<DCase> speechDelays;
  for (double d : {0.25, 0.5, 1.0}) {
    const SepCorpus::Case c = SepCorpus::delayPanned(speechSrc, d, std::nullopt, 0, "speech");
    speechDelays.push_back({Text::format("speech proxy, R delayed %.2f ms", d), c.l, c.r});
  }
  for (const std::string& line : dLines(speechDelays)) out(line);
  out("-- 5b. Mirrored pairs (L and R swapped: θ → −θ, S_k ↔ S_−k, DL ↔ DR), D fractions side by side; metrics from 1 s (the stereo-passage pair: from 1 s after the switch)");
  for (const std::string& line : mirrorLines(mirrorCases(seconds, speech))) out(line);
  out("-- 5c. Exact mirror floor's measure: level pans at Δφ = 0 (white noise), per-sector |ΔE|/E between a pan and its mirror");
  // At 0° a pan is its own mirror, which gives the baseline for the other rows. The finer steps
  // show where the difference begins, and worstK names the sector that causes it.
  for (const MLevel& g : mirrorLevel(noiseL, {0, 5, 15, 25, 30, 35, 40, 45}))
    out(Text::format("   \u00b1%2.0f\u00b0: worst %.2e (sector %+lld); D %.2f | %.2f %%", g.off, g.rel, (long long)g.worstK,
                     g.dA * 100, g.dB * 100));
  out("-- 5d. The delay cases split by frequency region (from the bus's spectra per hop, from 1 s), and the D the old R-side subtraction would give (k ≠ 0 sectors subtracted from Xr in L's frame, recomposed from the probe lanes; everything else as built)");
  {
    // With L = R the inter-channel phase is zero, so this row shows how the input itself is spread
    // over the frequency regions.
    std::vector<DCase> split = {{"white noise, L = R (input shares only)", noiseL, noiseL}};
    // The delay is rounded to whole samples: 0.25 ms is 12, 0.5 ms is 24 and 1 ms is 48. The gain
    // 0.7071 gives each channel half the power.
    for (double d : {0.25, 0.5, 1.0})
      split.push_back({Text::format("noise, R delayed %.2f ms", d), scaled(noiseL, 0.70710677f),
                       scaled(SepCorpus::delayed(noiseL, std::lround(d * 48000 / 1000)), 0.70710677f)});
    split.insert(split.end(), speechDelays.begin(), speechDelays.end());
    // The delayed copy needs at least 24 samples to exist.
    if (n >= 24) {
      const Signal x24 = SepCorpus::delayed(noiseL, 24);
      // Level and delay are combined here. PI 0.5 gives gains of √0.75 = 0.866 and √0.25 = 0.5, PI
      // 0.75 gives 0.935 and 0.354, and the squares add to 1 in both cases.
      for (double pi : {0.5, 0.75})
        split.push_back({Text::format("level+delay PI %.2f, R delayed 0.5 ms", pi),
                         scaled(noiseL, float(std::sqrt((1 + pi) / 2))), scaled(x24, float(std::sqrt((1 - pi) / 2)))});
    }
    for (const std::string& line : splitLines(split)) out(line);
  }
  out("");

  // 6. Per-sector energy by pan angle.
  out("=== 6. Per-sector energy by pan angle, the step-1 corpus (SEP_EVAL A's groups) ===");
  out("constant-power pan, offset toward L (negative: toward R; true θ by the tangent law); lane levels dB re input; D %; c̄, d̄");
  {
    // No probe is requested, as this table shows no R-frame lanes. The bands are captured for the
    // mean c and d in the last two columns.
    Opts six;
    six.sectorsOn = true;
    six.ceiling = 1;
    six.sep = 1;
    six.captureBands = true;
    // Points at the sources instead of copying their samples; both live until the end of the
    // function.
    struct Group {
      const SepCorpus::Source* src;
      const char* label;
      bool withBed;
    };
    // Each source appears dry and with the ambience bed. Four groups of nineteen offsets make 76
    // separate runs, which is a large share of the time before section 9.
    const Group groups[] = {{&speechSrc, "dry", false},
                            {&sungSrc, "dry", false},
                            {&speechSrc, "+ambience \u221210 dB", true},
                            {&sungSrc, "+ambience \u221210 dB", true}};
    for (const Group& g : groups) {
      out("-- " + g.src->name + " [" + g.label + "]");
      out("   offset  true θ    S-2    S-1     S0    S+1    S+2     DL     DR     D %    c̄     d̄");
      for (double o : offsets) {
        const auto [gL, gR] = panGains(o);
        // The bed is passed for the groups that ask for it and left empty for the dry ones. The
        // unpanned samples go in as well, next to the two scaled channels.
        const SepCorpus::Case c = SepCorpus::mix(
            g.src->name + " pan " + std::to_string(int(o)) + "\u00b0", "x", scaled(g.src->samples, gL),
            scaled(g.src->samples, gR), g.src->samples, g.withBed ? std::optional<SepCorpus::Bed>(bed) : std::nullopt,
            -10, std::nullopt, g.src->origin);
        const Run rn = run(c.l, c.r, six);
        const Shares sh = shares(rn, kFrom);
        const MeanCD m = meanCD(rn);
        // The denominator of the tangent law. It is tested before the division, and a pan without
        // any gain is shown at 0°.
        const double sum = double(gL) + double(gR);
        // Tangent law with left negative, so the sign is turned. An offset of 15° has gains 0.866
        // and 0.5: 0.366 / 1.366 = 0.268, times tan 30° is 0.155, which gives −8.8°. A full left
        // pan gives −30°.
        const double theta = sum > 0 ? -std::atan(SceneEval::tan30 * (double(gL) - double(gR)) / sum) * 180 / kPi : 0;
        std::vector<std::string> cells;
        // The lanes arrive in the order of the column headings, sectors first and then DL and DR.
        // A silent lane shows as −∞.
        for (double v : sh.lanes) cells.push_back(Text::padLeft(cell(v, "%.2f"), 6));
        out(Text::format("   %5.0f\u00b0 %+7.2f\u00b0 %s %7.2f %.3f %.3f", o, theta, joined(cells, " ").c_str(), sh.dPct,
                         m.c, m.d));
      }
    }
  }
  out("");

  // 7. Agreement with the scene bus.
  out("=== 7. DL/DR against the scene bus's diffuse = 1 − IC ===");
  out("D share = Σ(|DL|²+|DR|²)/Σ(|Xl|²+|Xr|²) per band and hop from the bus's own spectra; 1 − IC and diffuseGated from the published snapshot of the same hop; all energy-weighted over the scene bus's bands (bins below 16 kHz; the top bands have no snapshot) and hops from 1 s; band ρ = Pearson across bands of the time-mean D share against the time-mean 1 − IC");
  out("   case                                   D share   1 − IC   gated     c̄    band ρ (bands)");
  // All the two-channel noise, speech and bed cases are used here, from full decorrelation to
  // mono, to show how the D share follows the scene bus's figure across that range.
  for (const char* name : {"uncorrelated noise", "ambience bed alone", "speech 15\u00b0 + ambience \u221210 dB",
                           "speech 15\u00b0 + ambience 0 dB", "reverberant speech", "golden mixture (3 s)",
                           "noise delayed 0.5 ms", "polarity-inverted noise", "mono noise"}) {
    const Named& c = byName(cases, name);
    const Agree g = agreement(c.name, c.l, c.r);
    // The correlation has no value when the band figures do not vary, and is then shown as a dash.
    // The text made inside the condition lives until the whole call has ended, so its pointer
    // stays valid for the formatting.
    out(Text::format("   %s %7.3f  %7.3f  %6.3f  %6.3f   %s (%lld)", Text::padRight(g.name, 38).c_str(), g.dFrac,
                     g.diffuse, g.gated, g.c,
                     std::isfinite(g.bandCorr) ? Text::format("%+.3f", g.bandCorr).c_str() : "\u2014",
                     (long long)g.bands));
  }
  out("");

  // 8. Discrete input and the switch lifecycle.
  out("=== 8. Discrete input (no analysis; lanes fade to 0; flag held) ===");
  {
    // The zero stretch, the resume call and the confidence come from one run of 1000 calls. The 38
    // in the text is a fixed number, not a measured one.
    const Discrete d = discreteCheck();
    out(Text::format("1000 one-hop calls, sectorsOn throughout, sceneStatsOn false for calls 300–599: sector hops analysed while discrete %lld; live latch true on %lld discrete calls; sectorsOn read false on %lld calls; every sector/D/probe sample exactly 0 from call %lld to 599 (no frame is analysed from call 300; the frames already in the OLAs drain over 3 hops, each call delivering the hop it wrote); live again from call %lld (the scene bus's %lld-hop resume hold), c %.4f on that hop (the compute edge: ≤ 0.5); lanes nonzero before and after: %s", (long long)d.analysedWhileDiscrete, (long long)d.liveWhileDiscrete,
                     (long long)d.flagReadFalse, (long long)d.zeroFrom, (long long)d.liveAgainAt,
                     38LL, double(d.cOnResume),
                     d.nonzeroBefore && d.nonzeroAfter ? "yes" : "NO"));
    // The engage and off calls are read from the result, so the text follows the calls that the
    // check really used.
    const Lifecycle f = lifecycle();
    out(Text::format("flag lifecycle (golden mixture, one hop per call): bus A first engaged at call %lld; bus B on, off at call %lld, on again at call %lld: sector/D/probe lanes bit-identical from call %lld: %s (%lld of %lld lanes differ); B's fade read 0 from call %lld and its lanes were exactly 0 for the %lld calls to the re-engage (%lld nonzero samples); c on the engage hop A %.4f / B %.4f", (long long)f.engageAt, (long long)f.offAt, (long long)f.engageAt, (long long)f.engageAt,
                     f.identical ? "yes" : "NO", (long long)f.differLanes, 12LL, (long long)f.fadeZeroFrom,
                     (long long)f.zeroCalls, (long long)f.nonzeroSamples, double(f.cEngageA), double(f.cEngageB)));
    out("");
  }
  // Printed before the cost section so that the time for the measures can be told from the time
  // for the benchmark.
  out(Text::format("elapsed before timing %.1f s (timing)", elapsed()));

  // 9. Cost per hop.
  out("=== 9. Cost per hop (µs; 15 alternating trials per arm of 2000 one-hop calls after 200 warm; timing) ===");
  {
    // 15 trials for each of three arms with 2200 calls apiece make 99000 calls. Figures from this
    // section depend on the machine and its load and differ from run to run.
    const Cost cost = costPerHop(2000, 15);
    const MinMedMax a = mm(cost.on), b = mm(cost.off), p = mm(cost.probe);
    // Both differences are shown because they fail in different ways: the median reflects the
    // usual cost, while the minimum is least disturbed by other work on the machine.
    out(Text::format("sectors on: min %.2f / median %.2f / max %.2f; off: min %.2f / median %.2f / max %.2f; on − off: medians %+.2f, minima %+.2f; one hop is %.0f µs of audio (timing)", a.min, a.median, a.max, b.min, b.median, b.max, a.median - b.median, a.min - b.min,
                     5333.333333333333));
    // The probe adds five lanes, so a fifth of its extra cost estimates one lane, and seven times
    // that estimates the five sectors with DL and DR. An extra 1.0 µs would mean 0.2 µs per lane
    // and 1.4 µs for the seven.
    out(Text::format("sectors on with the probe (12 lanes, 5 more inverse DFT + OLA + FIFO passes and the probe's per-bin stores): min %.2f / median %.2f / max %.2f; (probe − on)/5 = %.2f µs per extra lane by medians, so the 7 live lanes' passes ≈ %.2f of the %+.2f (an estimate; timing)", p.min, p.median, p.max, (p.median - a.median) / 5, (p.median - a.median) * 7 / 5,
                     a.median - b.median));
  }
  out(Text::format("elapsed %.1f s (timing)", elapsed()));
  // The text has already gone out line by line, so the returned string is empty.
  return {};
}

}  // namespace SectorEval
