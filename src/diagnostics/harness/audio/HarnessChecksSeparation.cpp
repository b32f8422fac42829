/*
 * Renders known voice and side signals through the layout renderer, measures the lanes in dB and
 * judges the figures against fixed bounds. Measuring and judging are separate steps:
 * extractionFigures fills a struct that extractionSelectivityWith judges, and selectivityPass and
 * selectivityDetail likewise work from finished MixtureFigures. The stimulus builders restart
 * their generators on each call, so repeated calls give the same samples. Lane counts are checked
 * before a lane is indexed.
 */
#include "diagnostics/harness/audio/HarnessChecksSeparation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

constexpr double kSeparationRate = 48000.0;
constexpr int kSeparationSkip = 24000;
// The latency part is 24,768 - 24,000 = 768 samples, or 16 ms at 48 kHz. It must follow any change
// to the skip or to the bus latency, or the input levels will cover a different stretch from the
// lanes.
constexpr int kLaneStart = 24768;  // skip + the bus latency: where a lane's first sample came from

// The order is part of the contract: extractionFigures reads lane 0 as L and lane 2 as C.
const std::vector<RoleSet> kLRC = {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}};
const std::vector<RoleSet> kLR = {RoleSet{Role::L}, RoleSet{Role::R}};

// The end is clamped, so passing the full length as count means "to the end": from 24,768 in
// 192,000 samples it returns 167,232. A start at or past the end gives an empty vector.
std::vector<float> from(const std::vector<float>& x, size_t start, size_t count) {
  if (start >= x.size()) return {};
  return {x.begin() + std::ptrdiff_t(start), x.begin() + std::ptrdiff_t(std::min(x.size(), start + count))};
}

}  // namespace

double laneLevel(const std::vector<float>& x) {
  if (x.empty()) return -160.0;
  float acc = 0.0f;
  for (float v : x) acc += v * v;
  const float m = acc / float(x.size());
  // The floor 1e-16 is -160 dB, so silence reads the same as an empty lane. With m as the first
  // argument, std::max hands a NaN through instead of replacing it with the floor, and the later
  // comparisons then fail.
  return 10.0 * std::log10(std::max(double(m), 1e-16));
}

double windowEnergy(const std::vector<float>& x, int64_t w) {
  // The window is clamped at the end only; w at or below 24,000 leaves the loop empty and returns
  // 0, which ratioDB can still take.
  const int64_t end = std::min<int64_t>(w, int64_t(x.size()));
  double e = 0.0;
  for (int64_t i = kSeparationSkip; i < end; ++i) e += double(x[size_t(i)]) * double(x[size_t(i)]);
  return e;
}

// Flooring both sides keeps the logarithm and the division finite for zero energies: two silent
// inputs give 0 dB, and silence against an energy of 1 gives -300 dB.
double ratioDB(double a, double b) { return 10.0 * std::log10(std::max(a, 1e-30) / std::max(b, 1e-30)); }

std::string msText(const std::optional<double>& ms) {
  // The text is rounded but the verdict uses the raw value, so 99.6 ms prints as 100 and still
  // passes the limit of 100.
  return ms ? ReportText::format("%.0f", *ms) : std::string("never");
}

ExtractionFigures extractionFigures(const HarnessSelfTest::Renderer& render) {
  const SyllabicSet s = syllabicSet(kStimulusFrames);
  const HarnessSelfTest::RenderLanes voice = render(s.y, s.y, kLRC, 1.0, kSeparationSkip);
  const HarnessSelfTest::RenderLanes sides = render(s.yL, s.yR, kLRC, 1.0, kSeparationSkip);
  ExtractionFigures f;
  // The counts are stored before the early return so that the verdict can report them; the levels
  // then stay at 0 and are not measurements.
  f.voiceLanes = int(voice.size());
  f.sidesLanes = int(sides.size());
  if (voice.size() != 3 || sides.size() != 3) return f;
  f.voiceC = laneLevel(voice[2]);
  f.voiceL = laneLevel(voice[0]);
  f.sidesC = laneLevel(sides[2]);
  f.sidesL = laneLevel(sides[0]);
  f.voiceIn = laneLevel(from(s.y, kLaneStart, s.y.size()));
  // The sides' input level is taken from the left channel alone, matching the L lane it is set
  // against in the detail.
  f.sidesIn = laneLevel(from(s.yL, kLaneStart, s.yL.size()));
  return f;
}

Outcome extractionSelectivity() { return extractionSelectivityWith(extractionFigures(HarnessSelfTest::render)); }

Outcome extractionSelectivityWith(const ExtractionFigures& f) {
  // This must come before the margins, since a short render leaves every level at 0 and the detail
  // would print those zeros as results.
  if (f.voiceLanes != 3 || f.sidesLanes != 3)
    return {false, ReportText::format("fixture short: renders gave %d and %d lanes of 3", f.voiceLanes, f.sidesLanes),
            {}};
  const double vC = f.voiceC, vL = f.voiceL, sC = f.sidesC, sL = f.sidesL, vIn = f.voiceIn, sIn = f.sidesIn;
  // Both margins are differences between two renders, so a gain common to both cancels. A voice at
  // -30 dB and sides at -29 dB in C give -1, which clears the -2 floor.
  const bool pass = vC - sC > -2.0 && sL - vL > 3.0;
  return {pass,
          ReportText::format(
              "STATIONARY BOUND (separate renders, white sides): C: voice %.1f vs sides %.1f dB (Δ%.1f, floor -2, "
              "Brick-10 target >6); L: sides-vs-voice Δ%.1f; leakage re input: sides→C %.1f dB, voice→C %.1f dB, "
              "voice→L %.1f dB, sides→L %.1f dB",
              vC, sC, vC - sC, sL - vL, sC - sIn, vC - vIn, vL - vIn, sL - sIn),
          {}};
}

Outcome goldenRenderBands() {
  const Harness::Item item = Harness::dialogueFilm(240000, kSeparationRate);
  const HarnessSelfTest::RenderLanes out = HarnessSelfTest::render(item.l, item.r, kLR, 0.5, kSeparationSkip);
  if (out.size() != 2) return {false, ReportText::format("fixture short: render gave %d lanes of 2", int(out.size())), {}};
  const double loud = Harness::integratedLUFS({out[0], out[1]}, std::nullopt, kSeparationRate);
  // Each reference drops the same skip as the render and is cut to its lane's length. The kurtosis
  // figure uses the left channel only, while loudness and DLD use both.
  const std::vector<float> refL = from(item.l, kSeparationSkip, out[0].size());
  const std::vector<float> refR = from(item.r, kSeparationSkip, out[1].size());
  const double dk = Harness::deltaKurtPI(Harness::stft(refL), Harness::stft(out[0]), kSeparationRate);
  const double dld = Harness::dld(refL, refR, out[0], out[1]);
  const bool pass = loud > -34.0 && loud < -22.0 && dk < 0.5 && dld < 0.45;
  return {pass,
          ReportText::format("LUFS %.2f (%.0f..%.0f) Δkurt %.3f (<%.2f) DLD %.3f (<%.2f)", loud, -34.0, -22.0, dk,
                             0.5, dld, 0.45),
          {}};
}

WhiteSet whiteSet(int n) {
  // Separate generators keep the voice and the two sides independent, and changing how one is
  // drawn leaves the others' samples alone. The mixtures are plain sums of these same stems, so
  // stems and mixture can be compared sample for sample.
  XorShift gv, gl, gr;
  gv.s = 3298;
  gl.s = 3299;
  gr.s = 3300;
  WhiteSet w;
  for (int i = 0; i < n; ++i) {
    const float v = 0.15f * gv.bipolar();
    const float l = 0.15f * gl.bipolar();
    const float r = 0.15f * gr.bipolar();
    w.v.push_back(v);
    w.sL.push_back(l);
    w.sR.push_back(r);
    w.mixL.push_back(v + l);
    w.mixR.push_back(v + r);
  }
  return w;
}

SyllabicSet syllabicSet(int n) {
  XorShift gy, gl, gr;
  gy.s = 7392;
  gl.s = 335329;
  gr.s = 335330;
  SyllabicSet s;
  for (int i = 0; i < n; ++i) {
    // This is a 3 Hz half-wave: 8,000 samples of lobe, then 8,000 of silence, peaking first at
    // sample 4,000. Its mean square is 1/4, which puts the voice about 6 dB below a side channel.
    // The voice generator is still drawn during the silences, so its noise stays in step with the
    // sample index.
    const float envelope = float(std::max(0.0, std::sin(6.0 * M_PI * double(i) / kSeparationRate)));
    const float y = (0.2f * gy.bipolar()) * envelope;
    const float l = 0.2f * gl.bipolar();
    const float r = 0.2f * gr.bipolar();
    s.y.push_back(y);
    s.yL.push_back(l);
    s.yR.push_back(r);
    s.yMixL.push_back(y + l);
    s.yMixR.push_back(y + r);
  }
  return s;
}

AttackStimulus attackStimulus() {
  const SepCorpus::DiagStimulus d = SepCorpus::extractDiagStimulus(6.0);
  AttackStimulus a;
  const size_t len = d.bedL.size();
  // Returning empty vectors is the signal for a bed too short to hold the onset. The test on bedR
  // also protects the copy of len samples below.
  if (len <= size_t(kAttackOnset) || d.bedR.size() < len) return a;
  a.vd.assign(len, 0.0f);
  // The vocal is cut at the end of the bed, or followed by zeros if it is shorter. In a bed of
  // 288,000 samples, vocal samples 0 to 191,999 land at 96,000 to 287,999.
  for (size_t n = 0; n + size_t(kAttackOnset) < len && n < d.vocal.size(); ++n) a.vd[n + size_t(kAttackOnset)] = d.vocal[n];
  a.l = d.bedL;
  a.r.assign(d.bedR.begin(), d.bedR.begin() + std::ptrdiff_t(len));
  for (size_t n = 0; n < len; ++n) {
    a.l[n] += a.vd[n];
    a.r[n] += a.vd[n];
  }
  return a;
}

// The slack applies to each step, not to the whole range: 10.0, 9.8, 9.6 passes, and the total
// fall can reach 0.6 dB.
bool monotone(const MixtureFigures& f) { return f.sel[0] <= f.sel[1] + 0.3 && f.sel[1] <= f.sel[2] + 0.3; }

// Every condition is written so that a NaN makes it false. Capture, the leakage levels, busAttack
// and idIn do not enter the verdict; they are only printed.
bool selectivityPass(const MixtureFigures& f) {
  bool ok = f.idC <= -60.0 && f.idL <= -60.0 && f.idSyl <= -60.0 && f.aligned;
  ok = ok && f.sepPasses > 6.0;
  for (double k : f.dkurt) ok = ok && k < 0.6;
  ok = ok && f.sel[2] >= f.sel[0] - 1.0 && f.sylSel >= f.sylSel0 - 1.0;
  ok = ok && monotone(f);
  // An absent time means the threshold was not reached and counts as a failure; testing for it
  // first also guards the dereference.
  ok = ok && f.shadowAttack && *f.shadowAttack < 100.0;
  // Only the upper side is bounded, so diff has to hold magnitudes, as the detail labels them.
  for (double d : f.diff) ok = ok && d <= 0.5;
  return ok;
}

std::string selectivityDetail(const MixtureFigures& a, const MixtureFigures& b) {
  // Arguments match the placeholders by position, so a figure added to or moved in the text must
  // move in the list too. The %@ slots take strings, which is why the attack times go through
  // msText.
  const std::string shipped = ReportText::format(
      "IN THE MIXTURE (rendered, shadow-filtered through its own live mask) — white voice + white sides: "
      "selectivity %.1f/%.1f/%.1f dB at sep 0/0.5/1 (null test: no T-F sparsity), voice capture in C %.1f dB, "
      "voice→sides %.1f dB, sides→C %.1f dB re one side; syllabic voice + white sides (voice −6 dB per channel, "
      "lobes shorter than the slow PSD; not a sparsity test; gated only by the −1 dB inversion floor): "
      "selectivity %.1f dB at sep 1 vs %.1f at sep 0, capture %.1f dB, sides→C %.1f dB; legacy regression guards "
      "(inherited targets), not impossibility floors: SEPARATE PASSES (the old form, >6) %.1f dB, monotone within "
      "0.3 dB %@, Δkurt (voice leg, <0.6) %.2f/%.2f/%.2f; attack 80%% 1–4k (guard < 100 ms, the 225 ms bug class): "
      "shadow %@ ms (latency excl.), bus C %@ ms (EXTRACT_DIAG def., incl. 16 ms); chain C-lane mix %.1f/%.1f/%.1f "
      "dB, predicted from shadow %.1f/%.1f/%.1f dB (|Δ| %.2f/%.2f/%.2f, floor 0.5); identity C %.0f / L %.0f / "
      "syllabic %.0f dB, bus input vs mix %.0f dB",
      a.sel[0], a.sel[1], a.sel[2], a.capture, a.voiceToSides, a.sidesToC, a.sylSel, a.sylSel0, a.sylCapture,
      a.sylSidesC, a.sepPasses, std::string(monotone(a) ? "yes" : "NO"), a.dkurt[0], a.dkurt[1], a.dkurt[2],
      msText(a.shadowAttack), msText(a.busAttack), a.chain[0], a.chain[1], a.chain[2], a.pred[0], a.pred[1],
      a.pred[2], a.diff[0], a.diff[1], a.diff[2], a.idC, a.idL, a.idSyl, a.idIn);
  const std::string outside = ReportText::format(
      "; B31 A/B, expander outside the loop (printed, not asserted; shipped figures above): white voice + white "
      "sides selectivity %.1f/%.1f/%.1f dB at sep 0/0.5/1, voice capture in C %.1f dB, voice→sides %.1f dB, "
      "sides→C %.1f dB; syllabic selectivity %.1f dB at sep 1, capture %.1f dB, sides→C %.1f dB; chain C-lane mix "
      "%.1f/%.1f/%.1f dB, predicted from shadow %.1f/%.1f/%.1f dB; attack 80%% 1–4k on the same stimulus: shadow "
      "%@ ms, bus C %@ ms; identity C %.0f / syllabic %.0f dB",
      b.sel[0], b.sel[1], b.sel[2], b.capture, b.voiceToSides, b.sidesToC, b.sylSel, b.sylCapture, b.sylSidesC,
      b.chain[0], b.chain[1], b.chain[2], b.pred[0], b.pred[1], b.pred[2], msText(b.shadowAttack),
      msText(b.busAttack), b.idC, b.idSyl);
  return shipped + outside;
}

}  // namespace HarnessChecks
