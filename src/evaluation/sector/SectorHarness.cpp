// The sector gate of the consolidated self-test: every sector measure on fixed stimuli (4 s
// excerpts and the golden mixture) against its bound, with a one-line summary of all figures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "evaluation/scene/SceneBusGolden.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/scene/SceneEval.hpp"
#include "evaluation/sector/SectorEval.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "platform/Text.hpp"

namespace SectorEval {

namespace {

// Four seconds at 48 kHz: 4 · 48000 = 192000. The noise stimuli and the silent channel of the
// hard-left run all use this length so both channels match.
constexpr int kN = 192000;

// Gives the raw bits so that equality can be tested bit for bit. This is stricter than ==, which
// would take +0 and −0 as equal, and it lets two NaNs with the same pattern match. memcpy is the
// defined way to reinterpret the bytes.
uint32_t harnessBitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Puts the separator in front of each part except the first, so there is no trailing separator and
// an empty list gives an empty string.
std::string joinedWith(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string str(int64_t v) { return std::to_string(v); }

// Level of a combination re the run's input (E[PL] + E[PR]), -inf when silent.
double lvl(const Run& r, const Combo& c) {
  // Energy is summed from kFrom on, which leaves the start of the run out of the figure. A
  // combination holding half of the input energy reads 10·log10(0.5) ≈ −3.01 dB.
  const double e = comboEnergy(r, c, kFrom);
  // The two input energies are taken separately and then added. Energy of the sum PL + PR would
  // vanish for a polarity-inverted pair and make the reference useless.
  const double eIn = comboEnergy(r, {{kPL, 1}}, kFrom) + comboEnergy(r, {{kPR, 1}}, kFrom);
  return e > 0 ? 10 * std::log10(e / eIn) : -kInf;
}

// Figures of one hard-panned run, in dB re input: a is what remains of the outer sector after the
// channel is subtracted, i is the loudest inner sector, d is the energy of DL and DR together.
struct Side {
  double a = 0, i = 0, d = 0;
};

// Measures a source that sits fully in one channel. The caller passes the outer sector on that
// side, the matching input lane and the four other sectors. Lower is better for all three figures,
// and −inf means exact silence.
Side hardSide(const Run& h, int outer, int primary, std::initializer_list<int> inner) {
  Side s;
  // The outer sector enters its own channel with weight 2: W_can[L,k] = 1 − t gives 1 − (−1) = 2
  // for k = −2, and W_can[R,k] = 1 + t gives 2 for k = +2. So 2·S minus the input lane should
  // cancel.
  s.a = lvl(h, {{sectorLane(outer), 2}, {primary, -1}});
  // Starting at −inf keeps the maximum correct when all the inner sectors are silent.
  s.i = -kInf;
  for (int k : inner) s.i = std::max(s.i, lvl(h, {{sectorLane(k), 1}}));
  // DL and DR are added as energies, so opposite signs in the two lanes cannot hide each other.
  const double eD = comboEnergy(h, {{kDL, 1}}, kFrom) + comboEnergy(h, {{kDR, 1}}, kFrom);
  const double eIn = comboEnergy(h, {{kPL, 1}}, kFrom) + comboEnergy(h, {{kPR, 1}}, kFrom);
  s.d = eD > 0 ? 10 * std::log10(eD / eIn) : -kInf;
  return s;
}

}  // namespace

// Runs all the measures and collects failure texts in f instead of returning at the first one, so
// a failing run still reports the full set of figures. Most bounds are written as !(value <=
// bound) because a NaN compares false and then counts as a failure.
std::pair<bool, std::string> harnessCase() {
  std::vector<std::string> f;
  int64_t nonFiniteTotal = 0;
  // Worst conservation residuals for left and right in dB, starting far below the bound. Sections
  // 4 and 5 both fold into them before they are judged once.
  double wl = -400, wr = -400;
  // The same options serve the golden run in section 4 and its repeat in section 12. If they
  // differed, the bit-for-bit repeatability test would compare unlike runs.
  const Opts settings = probeOpts();

  // 1. Fingerprints.
  const Prints p = fingerprints();
  if (!(p.off == 12 && p.on == 12 && p.tog == 12))
    f.push_back("fingerprints off " + str(p.off) + "/12, on " + str(p.on) + "/12, toggled " + str(p.tog) + "/12");
  if (!p.equal) f.push_back("twelve lanes differ: " + joinedWith(p.differing, ", "));
  // This and the next two checks make the equality results meaningful: lanes that match prove
  // nothing if the switch never moved, if sectors were computed while off, or if they were never
  // computed while on.
  if (p.toggles == 0) f.push_back("the toggled run never toggled");
  if (p.offHops != 0) f.push_back("sectors computed with the flag off (" + str(p.offHops) + " hops)");
  if (p.onHops < 1 || !(p.onEnergy > 0)) f.push_back("the on run never produced sector lanes");

  // 2. Twelve lanes, one hop per call.
  const SceneBusGolden::Mixture golden = SceneBusGolden::mixture();
  // Two configurations are compared with sectors on and off: both extra switches off at separation
  // 0.5, then Trifield and B31 on at separation 1.
  const Equality a = twelveEqual(golden.l, golden.r, false, false, 0.5f);
  const Equality b = twelveEqual(golden.l, golden.r, true, true, 1.0f);
  if (!a.equal) f.push_back("one hop per call: " + str(a.lanes) + "/12 lanes equal sectors on vs off");
  if (!b.equal) f.push_back("Trifield + B31 on: " + str(b.lanes) + "/12 lanes equal sectors on vs off");

  // 3. Shipped paths.
  const std::vector<PathResult> paths = shippedPaths();
  std::vector<std::string> pathTexts;
  for (const PathResult& s : paths) {
    if (!s.equal)
      f.push_back(s.name + ": " + str(s.lanes) + "/12 lanes equal sectors on vs off (" + str(s.hops) + " sector hops)");
    pathTexts.push_back(s.name + " " + str(s.lanes) + "/12");
  }

  // 4. Stimuli and conservation.
  const Signal noiseL = SceneEval::noise(kN, 6211489, 0.1f);
  // A different seed from noiseL gives the right channel its own noise, which the uncorrelated
  // case relies on.
  const Signal noiseR = SceneEval::noise(kN, 6211490, 0.1f);
  const Signal speech = SepCorpus::speechProxy(4, 6024900, 115);
  const SepCorpus::Bed bed = SepCorpus::ambience(4, 670494);
  // The pan gains keep the power at one: 0.8660254² + 0.5² = 0.75 + 0.25.
  const SepCorpus::Case speechMix = SepCorpus::mix("speech proxy pan 15\u00b0", "speech", scaled(speech, 0.8660254f),
                                                   scaled(speech, 0.5f), speech, bed, -10, speech, "synthetic");
  // The left signal is borrowed and the right one is owned, because some right channels are built
  // on the spot. The borrowed signals are locals of this function and outlive the table.
  struct Stim {
    const char* name;
    const Signal* l;
    Signal r;
  };
  // The order matters: section 12 compares its repeat with runs[0], the golden mixture, and
  // section 9 reads runs[4], the polarity-inverted noise. Append new cases at the end. The
  // 24-sample delay is 24 / 48000 = 0.5 ms.
  const Stim cases[] = {{"golden mixture", &golden.l, golden.r},
                        {"uncorrelated noise", &noiseL, noiseR},
                        {"speech 15\u00b0 + ambience \u221210 dB", &speechMix.l, speechMix.r},
                        {"noise delayed 0.5 ms", &noiseL, SepCorpus::delayed(noiseL, 24)},
                        {"polarity-inverted", &noiseL, scaled(noiseL, -1.0f)}};
  std::vector<Run> runs;
  std::vector<std::string> consTexts;
  for (const Stim& s : cases) {
    runs.push_back(run(*s.l, s.r, settings));
    nonFiniteTotal += nonFinite(runs.back());
    const Cons k = conservation(runs.back(), kFrom);
    consTexts.push_back(Text::format("%s %s/%s", s.name, fmtDB(k.l).c_str(), fmtDB(k.r).c_str()));
    foldResidual(wl, k.l);
    foldResidual(wr, k.r);
  }

  // 5. Mirrored pairs.
  std::vector<std::string> mirrorTexts;
  // Each pair is a stimulus and its mirrored twin. The D shares of both are printed side by side
  // without a bound, while their residuals join the worst values from section 4.
  for (const MCase& c : mirrorCases(4, speech)) {
    const MPair m = mirrorPair(c, settings);
    nonFiniteTotal += m.nonFinite;
    mirrorTexts.push_back(Text::format("%s %.2f | %s %.2f", m.name.c_str(), m.dA * 100, m.mirror.c_str(), m.dB * 100));
    foldResidual(wl, m.consA.l);
    foldResidual(wl, m.consB.l);
    foldResidual(wr, m.consA.r);
    foldResidual(wr, m.consB.r);
  }
  // Judged here, after both the plain and the mirrored cases have been folded in.
  if (const std::string t = conservationFailure(wl, wr); !t.empty()) f.push_back(t);

  // 6. Mirror floor.
  double worstFloor = 0;
  std::vector<std::string> floorTexts;
  for (const MLevel& g : mirrorLevel(noiseL, {0, 15, 30, 40, 45})) {
    nonFiniteTotal += g.nonFinite;
    // A NaN is turned into infinity because std::max(worstFloor, NaN) would return worstFloor and
    // lose it. Once infinite, the worst value stays so for the remaining pans.
    worstFloor = std::isnan(g.rel) ? kInf : std::max(worstFloor, g.rel);
    if (!(g.rel <= 1e-6))
      f.push_back(Text::format("mirror floor: level pan \u00b1%.0f\u00b0: sector %+d energies differ by %.2e relative > 1e-6",
                               g.off, g.worstK, g.rel));
    floorTexts.push_back(Text::format("\u00b1%.0f\u00b0 D %.2f|%.2f %%", g.off, g.dA * 100, g.dB * 100));
  }

  // 7. Confidence 0 from a fresh start.
  Opts zeroCeiling = settings;
  // A ceiling of 0 holds the confidence in use at 0. Sector 0 must then carry the same bits as SC,
  // and the other four sectors must stay at zero.
  zeroCeiling.ceiling = 0;
  const Run z = run(golden.l, golden.r, zeroCeiling);
  nonFiniteTotal += nonFinite(z);
  // m counts the samples compared, j those where S0 and SC match bit for bit, and o the nonzero
  // samples in the other sectors.
  int64_t m = 0, j = 0, o = 0;
  float eL = 0, eR = 0;
  const size_t zn = z.lanes[0].size();
  // The comparison needs at least one second of output, 48000 samples.
  if (zn > 47999) {
    for (size_t s = kFrom; s < zn; ++s) {
      ++m;
      if (harnessBitsOf(z.lanes[sectorLane(0)][s]) == harnessBitsOf(z.lanes[kSC][s])) ++j;
      // The largest gaps between DL and SL and between DR and SR are printed in the summary and
      // have no bound.
      eL = std::max(eL, std::fabs(z.lanes[kDL][s] - z.lanes[kSL][s]));
      eR = std::max(eR, std::fabs(z.lanes[kDR][s] - z.lanes[kSR][s]));
    }
  }
  // Unlike the S0 comparison, this scan starts at sample 0, so the start-up is covered too. A −0
  // passes as zero and a NaN counts as nonzero.
  for (int k : {-2, -1, 1, 2})
    for (float v : z.lanes[size_t(sectorLane(k))])
      if (v != 0.0f) ++o;
  if (m != j) f.push_back("confidence 0: S0 \u2260 SC bit for bit at " + str(m - j) + "/" + str(m) + " samples");
  if (o > 0) f.push_back("confidence 0: " + str(o) + " nonzero samples in the other sectors");
  // Without a computed hop the zero lanes above would pass for the wrong reason.
  if (z.sectorHops.empty() || z.sectorHops.back() == 0) f.push_back("confidence 0 run computed no sectors");

  // 8. Hard left and hard right.
  const Run hl = run(noiseL, Signal(kN, 0.0f), settings);
  nonFiniteTotal += nonFinite(hl);
  // Sector −2 is the outer one on the left, so the inner list holds the other four. The right side
  // mirrors this with +2.
  const Side left = hardSide(hl, -2, kPL, {-1, 0, 1, 2});
  if (!(left.a <= -60)) f.push_back(Text::format("hard-left: 2\u00b7S\u22122 \u2212 L at %.1f dB > \u221260", left.a));
  if (!(left.i <= -60)) f.push_back(Text::format("hard-left: an inner sector at %.1f dB > \u221260", left.i));
  if (!(left.d <= -60)) f.push_back(Text::format("hard-left: D at %.1f dB > \u221260", left.d));
  // The left gain is cos 90° as floating point yields it, tiny but not zero. At about −324 dB re
  // the right channel it exercises the near-silent case rather than exact zeros.
  const Run hr = run(scaled(noiseL, 6.123234e-17f), scaled(noiseL, 1.0f), settings);
  nonFiniteTotal += nonFinite(hr);
  const Side right = hardSide(hr, 2, kPR, {-2, -1, 0, 1});
  if (!(right.a <= -60)) f.push_back(Text::format("hard-right: 2\u00b7S+2 \u2212 R at %.1f dB > \u221260", right.a));
  if (!(right.i <= -60)) f.push_back(Text::format("hard-right: an inner sector at %.1f dB > \u221260", right.i));
  if (!(right.d <= -60)) f.push_back(Text::format("hard-right: D at %.1f dB > \u221260", right.d));

  // 9. Polarity inverted.
  const Run& pol = runs[4];
  // With R = −L the whole input should go to D, so the fraction must reach at least 0.999999 and
  // the sectors other than 0 must be exactly zero.
  const double q = dFraction(pol, kFrom);
  int64_t u = 0;
  for (int k : {-2, -1, 1, 2}) {
    const Signal& s = pol.lanes[size_t(sectorLane(k))];
    // Both the L-frame sector and its R-frame copy are examined. A sample index counts once even
    // when both are nonzero.
    const Signal& sr = pol.lanes[size_t(sectorLaneR(k))];
    for (size_t at = kFrom; at < s.size(); ++at)
      if (s[at] != 0.0f || sr[at] != 0.0f) ++u;
  }
  if (!(q >= 0.999999)) f.push_back(Text::format("polarity-inverted: D %.6f < 1 \u2212 1e-6", q));
  if (u > 0) f.push_back("polarity-inverted: " + str(u) + " nonzero samples in S_k, k \u2260 0");

  // 10. Level-pan identity.
  double w = 0;
  std::vector<std::string> idTexts;
  for (const IdRow& row : identity(noiseL, {-45, -40, -30, -15, 0, 15, 30, 40, 45})) {
    // A NaN gain marks a side with no signal, as at a full pan, and is left out of the worst
    // error. The sign is dropped because too loud and too quiet count alike.
    for (double v : {row.lDB, row.rDB})
      if (!std::isnan(v)) w = std::max(w, std::fabs(v));
    idTexts.push_back(idRowText(row));
  }
  if (!(w <= 0.01)) f.push_back(Text::format("level-pan identity: worst |error| %.4f dB > 0.01", w));

  // 11. The confidence law.
  const CLaw c1 = cLawCheck(1.0f), c2 = cLawCheck(0.6f);
  // The table holds pointers to c1 and c2, so the results are not copied. The label and the
  // expected ceiling travel with each.
  for (const auto& [label, c, ceiling] : {std::tuple<const char*, const CLaw*, float>{"ceiling 1", &c1, 1.0f},
                                          {"ceiling 0.6", &c2, 0.6f}}) {
    const std::string l = label;
    if (c->violations >= 1)
      f.push_back("c law (" + l + "): " + str(c->violations) + " violations: " + joinedWith(c->first, "; "));
    if (c->sceneMismatch >= 1)
      f.push_back("c law (" + l + "): sector statistics \u2260 the snapshot's on " + str(c->sceneMismatch) + " band-hops");
    // Zero violations mean little if a branch of the law was never reached, so each listed
    // category must have occurred at least once. The still count is printed but not required.
    if (c->gateSet == 0 || c->gateClear == 0 || c->held == 0 || c->silentAfterSet == 0 || c->rise == 0 ||
        c->fall == 0 || c->engage == 0)
      f.push_back("c law (" + l + "): a category was never exercised");
    // Exact comparison works because the confidence in use is the smaller of the state and the
    // ceiling: once the state reaches 0.6 or more, the value is the ceiling itself.
    if (c->cMax != ceiling)
      f.push_back(Text::format("c law (%s): c never reached the ceiling (max %.4f)", label, double(c->cMax)));
  }

  // 12. Lifecycle, repeatability, discrete input, D shares.
  const Lifecycle lc = lifecycle();
  if (!lc.identical)
    f.push_back("lifecycle: " + str(lc.differLanes) +
                " sector lanes differ from the re-engage on (first engage vs on\u2192off\u2192on)");
  if (lc.fadeZeroFrom < 0) f.push_back("lifecycle: the fade never read 0 in the off window");
  if (lc.nonzeroSamples > 0)
    f.push_back("lifecycle: " + str(lc.nonzeroSamples) + " nonzero samples in the off window after the snap");
  // If no band data exist for the engage hop, the confidence is NaN, which this form of the test
  // rejects.
  if (!(lc.cEngageA <= 0.5f && lc.cEngageB <= 0.5f))
    f.push_back(Text::format("lifecycle: c on the engage hop %.4f / %.4f > 0.5", double(lc.cEngageA),
                             double(lc.cEngageB)));
  {
    const Run again = run(golden.l, golden.r, settings);
    bool same = true;
    for (size_t l = 0; l < runs[0].lanes.size() && same; ++l) {
      const Signal& x = runs[0].lanes[l];
      // A missing lane is replaced by an empty signal, so the size test below fails it whenever
      // the reference lane holds samples.
      const Signal& y = l < again.lanes.size() ? again.lanes[l] : Signal();
      same = x.size() == y.size();
      // The first differing sample clears the flag, which ends this loop and the one over lanes.
      for (size_t s = 0; same && s < x.size(); ++s) same = harnessBitsOf(x[s]) == harnessBitsOf(y[s]);
    }
    if (!same) f.push_back("two runs not bit-identical");
  }
  const Discrete d = discreteCheck();
  if (d.analysedWhileDiscrete >= 1) f.push_back("sectors analysed on " + str(d.analysedWhileDiscrete) + " discrete hops");
  if (d.liveWhileDiscrete >= 1) f.push_back("live latch true on " + str(d.liveWhileDiscrete) + " discrete calls");
  if (d.flagReadFalse >= 1) f.push_back("sectorsOn read false on " + str(d.flagReadFalse) + " calls");
  // Call 300 is the first with scene statistics off. The lanes may take a few calls to drain, so
  // the start of the zero stretch may lie between 300 and 304.
  if (!(d.zeroFrom >= 300 && d.zeroFrom <= 304))
    f.push_back("lanes not all 0 from call " + std::string("304") + " to 599 (from " + str(d.zeroFrom) + ")");
  if (!(d.nonzeroBefore && d.nonzeroAfter)) f.push_back("discrete check: lanes silent outside the discrete span");
  if (d.liveAgainAt < 0) f.push_back("sectors never resumed after discrete");
  if (!(d.cOnResume <= 0.5f))
    f.push_back(Text::format("discrete: c %.4f > 0.5 on the resume's first computed hop", double(d.cOnResume)));
  std::vector<std::string> shareTexts;
  // The D shares are printed without a bound, but the runs still add to the non-finite count.
  for (const DCase& c : dCases(4)) {
    const Run r = run(c.l, c.r, settings);
    nonFiniteTotal += nonFinite(r);
    shareTexts.push_back(Text::format("%s %.2f %%", c.name.c_str(), dFraction(r, kFrom) * 100));
  }
  // This has to follow the share runs, since they are the last to add to the total gathered since
  // section 4.
  if (nonFiniteTotal > 0) f.push_back(str(nonFiniteTotal) + " non-finite sector-lane samples");

  // 13. Summary.
  const C2 table = c2Lanes(speech, 0.5, 1);
  using ll = long long;
  // Built whether or not something failed. The arguments follow the placeholders strictly in
  // order, so a new figure needs its placeholder and its argument at the same position.
  const std::string summary =
      std::string("K = 5 sectors (θ 0, ±16.10°, ±30°) + DL/DR; 4 s excerpts, floors −60 dB; fingerprints vs ") + SceneEval::goldenLabel +
      Text::format(": %lld/12 sectors off, %lld/12 on (%lld sector hops, sector energy %.3g), %lld/12 toggled (%lld toggles); constants-free on = off = toggled; one hop per call %lld/12 (sep 0.5) and %lld/12 with Trifield + B31 on; shipped paths, on vs off: %s; conservation (an identity by construction: bookkeeping, not the algebra; L/R exact, dB re input): %s; worst over these and the mirrored fixtures %s/%s dB; mirrored fixtures, D %% case | mirror: %s; exact mirror floor (level pans, Δφ = 0, |ΔE|/E ≤ 1e-6): worst %.2e (%s); confidence 0 from a fresh start: S0 = SC bit for bit on %lld/%lld samples, other sectors exactly 0, max |DL−SL| %.2e |DR−SR| %.2e; hard-left: 2·S−2 − L %s dB, inner max %s dB, D %s dB; hard-right: 2·S+2 − R %s dB, inner max %s dB, D %s dB; polarity-inverted: D %.6f, S_k (k ≠ 0) exactly 0; level-pan identity (white noise, Σ W_can·S re true gain L/R; R from the R-frame copies): %s (worst |%.4f| dB ≤ 0.01); c law (%lld hops × %lld bands; gate set %lld / clear %lld / held %lld / silent %lld (%lld of them gated the hop before), rise %lld / fall %lld / still %lld band-hops; c ≤ 0.5 on the first hop: max %.4f): violations %lld at ceiling 1, %lld at ceiling 0.6 (max c %.2f); sector statistics ≠ the snapshot's on %lld scene band-hops; lifecycle (first engage vs on → off at call %lld → on at call %lld): lanes bit-identical from call %lld (%lld lanes), fade 0 from call %lld, %lld calls exactly 0 before the re-engage, c on the engage hop %.4f / %.4f; two runs bit-identical (%lld lanes); %lld non-finite samples; discrete 300–599: analysed %lld hops, live %lld calls, flag read false %lld calls, lanes exactly 0 from call %lld (≤ %lld), live again at call %lld (c %.4f). Printed: speech proxy PI 0.5 sep 1 (B31 switch off) today→B gains {L,R} %s, {L,R,C} %s (bus feed energy re input, before cfG and voicing: today SC %s dB, B S0 %s dB); D share: %s", ll(p.off), ll(p.on), ll(p.onHops), p.onEnergy, ll(p.tog), ll(p.toggles), ll(a.lanes),
                   ll(b.lanes), joinedWith(pathTexts, ", ").c_str(), joinedWith(consTexts, "; ").c_str(), fmtDB(wl).c_str(),
                   fmtDB(wr).c_str(), joinedWith(mirrorTexts, "; ").c_str(), worstFloor, joinedWith(floorTexts, ", ").c_str(),
                   ll(j), ll(m), double(eL), double(eR), fmtDB(left.a).c_str(), fmtDB(left.i).c_str(),
                   fmtDB(left.d).c_str(), fmtDB(right.a).c_str(), fmtDB(right.i).c_str(), fmtDB(right.d).c_str(), q,
                   joinedWith(idTexts, ", ").c_str(), w, ll(c1.hops), ll(c1.obs / std::max(c1.hops, 1)), ll(c1.gateSet),
                   ll(c1.gateClear), ll(c1.held), ll(c1.silent), ll(c1.silentAfterSet), ll(c1.rise), ll(c1.fall),
                   ll(c1.still), double(std::max(c1.engageMax, c2.engageMax)), ll(c1.violations), ll(c2.violations),
                   double(c2.cMax), ll(c1.sceneMismatch + c2.sceneMismatch), ll(lc.offAt), ll(lc.engageAt),
                   ll(lc.engageAt), ll(12), ll(lc.fadeZeroFrom), ll(lc.zeroCalls), double(lc.cEngageA),
                   double(lc.cEngageB), ll(24), ll(nonFiniteTotal), ll(d.analysedWhileDiscrete),
                   ll(d.liveWhileDiscrete), ll(d.flagReadFalse), ll(d.zeroFrom), ll(304), ll(d.liveAgainAt),
                   double(d.cOnResume), lanesText(table.lr).c_str(), lanesText(table.lrc).c_str(),
                   fmtDB(table.voicedToday).c_str(), fmtDB(table.voicedB).c_str(), joinedWith(shareTexts, "; ").c_str());
  // A pass returns the summary alone. A failure puts the reasons first, separated from the summary
  // by a bar.
  if (f.empty()) return {true, summary};
  return {false, joinedWith(f, "; ") + " | " + summary};
}

}  // namespace SectorEval
