// H10: the separation inside the mixture. The mixture is rendered through the real render core
// with a probe on the extraction bus; the known stems are then shadow-filtered through the mask
// the bus applied to that mixture, so the voice and sides parts of every output are measured
// apart without a second, different bus run. The figures are computed twice: with the shipped
// bus (asserted) and with the expander outside the mask loop (printed only).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/harness/audio/HarnessChecksSeparation.hpp"
#include "diagnostics/rendercore/HarnessProbedRender.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "evaluation/corpus/SepShadow.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/ReportText.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

constexpr double kMixtureFs = 48000.0;
constexpr int kMixtureSkip = 24000;
constexpr int kWin = 960;
constexpr std::array<float, 3> kSeps = {0.0f, 0.5f, 1.0f};

const std::vector<RoleSet> kLC = {RoleSet{Role::L}, RoleSet{Role::C}};

// What fell short in a fixture; H10 reports it as its FAIL detail.
struct FixtureShort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A probe must have captured more than the skipped start.
int64_t capturedLength(const SepBusProbe& p, const char* name) {
  const int64_t w = p.length();
  if (w < kMixtureSkip) throw FixtureShort(ReportText::format("probe %@ captured %d samples (needs %d)", name, w, kMixtureSkip));
  return w;
}

// A stem or lane measured over [24 000, w) must reach w.
const std::vector<float>& reaching(const std::vector<float>& x, int64_t w, const char* name) {
  if (int64_t(x.size()) < w)
    throw FixtureShort(ReportText::format("%@ holds %d samples, shorter than the capture of %d", name,
                                          int64_t(x.size()), w));
  return x;
}

// The C lane (the second of (L), (C)).
const std::vector<float>& centreLane(const HarnessSelfTest::ProbedRender& r, const char* name) {
  if (r.lanes.size() < 2)
    throw FixtureShort(ReportText::format("render %@ gave %d lanes of 2", name, int(r.lanes.size())));
  return r.lanes[1];
}

std::vector<float> window(const std::vector<float>& x, int64_t w) {
  return {x.begin() + kMixtureSkip, x.begin() + std::ptrdiff_t(w)};
}

double dkurt(const std::vector<float>& ref, const std::vector<float>& proc, int64_t w) {
  return Harness::deltaKurtPI(Harness::stft(window(ref, w)), Harness::stft(window(proc, w)), kMixtureFs);
}

// The figures at one setting of the bus; `shipped` adds the asserted-only figures (idL, idIn,
// Δkurt, separate passes, the syllabic inversion floor).
MixtureFigures figures(const WhiteSet& white, const SyllabicSet& syl, const AttackStimulus& attack, bool outside) {
  const bool shipped = !outside;
  MixtureFigures f;

  // 1. The shipped chain: the mixture rendered at each separation, its C lane's level.
  std::optional<HarnessSelfTest::ProbedRender> full;
  for (size_t i = 0; i < kSeps.size(); ++i) {
    HarnessSelfTest::ProbedRender r =
        HarnessSelfTest::renderProbed(white.mixL, white.mixR, kLC, double(kSeps[i]), kMixtureSkip, outside);
    f.chain[i] = laneLevel(centreLane(r, "white"));
    if (i + 1 == kSeps.size()) full = std::move(r);
  }
  const SepBusProbe& P = full->probe;
  const int64_t W = capturedLength(P, "P");
  for (const auto* x : {&white.v, &white.sL, &white.sR, &white.mixL}) reaching(*x, W, "a white stem");

  // 2. Shadow lanes and identities.
  const SepLanes Vs = SepShadow::filter(white.v, white.v, P);
  const SepLanes Ss = SepShadow::filter(white.sL, white.sR, P);
  for (const auto* x : {&Vs.c, &Vs.sl, &Vs.sr, &Ss.c, &Ss.sl, &Ss.sr}) reaching(*x, W, "a white shadow lane");
  f.idC = SepMetrics::identityDB({Vs.c, Ss.c}, P.alignedLane(P.outC), 0);
  if (shipped) {
    f.idL = SepMetrics::identityDB({Vs.sl, Ss.sl}, P.alignedLane(P.outSL), 0);
    const std::vector<float> mixHead(white.mixL.begin(), white.mixL.begin() + std::ptrdiff_t(W));
    f.idIn = SepMetrics::identityDB({mixHead}, P.alignedLane(P.outPL), 0);
  }

  // 3. Selectivity, Δkurt and the prediction of the chain, at each separation.
  for (size_t i = 0; i < kSeps.size(); ++i) {
    const SepLanes mV = SepShadow::morph(Vs, white.v, white.v, kSeps[i]);
    const SepLanes mS = SepShadow::morph(Ss, white.sL, white.sR, kSeps[i]);
    reaching(mV.c, W, "a morphed voice lane");
    reaching(mS.c, W, "a morphed sides lane");
    f.sel[i] = ratioDB(windowEnergy(mV.c, W), windowEnergy(mS.c, W));
    if (shipped) f.dkurt[i] = dkurt(white.v, mV.c, W);
    f.pred[i] = 10.0 * std::log10(std::max(windowEnergy(SepMetrics::sum(mV.c, mS.c), W), 1e-30) /
                                  std::max(double(W - kMixtureSkip), 1e-30)) +
                6.02;
    f.diff[i] = std::fabs(f.chain[i] - f.pred[i]);
  }

  // 4. The white figures.
  const double eV = windowEnergy(white.v, W);
  f.capture = ratioDB(windowEnergy(Vs.c, W), eV);
  f.voiceToSides = ratioDB(windowEnergy(Vs.sl, W) + windowEnergy(Vs.sr, W), 2.0 * eV);
  f.sidesToC = ratioDB(windowEnergy(Ss.c, W), (windowEnergy(white.sL, W) + windowEnergy(white.sR, W)) / 2.0);

  // 5. Separate passes, the old form: voice and sides through the bus apart.
  if (shipped) {
    const SepBusProbe voice = SepBusProbe::run(white.v, white.v, false);
    const SepBusProbe sides = SepBusProbe::run(white.sL, white.sR, false);
    const std::vector<float> vc = voice.alignedLane(voice.outC), sc = sides.alignedLane(sides.outC);
    f.sepPasses = ratioDB(windowEnergy(reaching(vc, capturedLength(voice, "voice pass"), "the voice pass's C"),
                                       voice.length()),
                          windowEnergy(reaching(sc, capturedLength(sides, "sides pass"), "the sides pass's C"),
                                       sides.length()));
  }

  // 6. Attack: the bus's own C (as captured) and the shadow of the delayed vocal.
  if (attack.vd.empty()) throw FixtureShort("the attack bed holds no more than 96000 samples");
  const SepBusProbe ap = SepBusProbe::run(attack.l, attack.r, outside);
  const SepLanes A = SepShadow::filter(attack.vd, attack.vd, ap);
  f.busAttack = SepMetrics::attack80ms(SepMetrics::band(ap.outC, 1000, 4000), kAttackOnset, int(kMixtureFs), kWin);
  f.shadowAttack = SepMetrics::captureAttack80ms(SepMetrics::band(A.c, 1000, 4000),
                                                 SepMetrics::band(attack.vd, 1000, 4000), kAttackOnset, int(kMixtureFs), kWin);

  // 7. The syllabic set.
  const HarnessSelfTest::ProbedRender sy =
      HarnessSelfTest::renderProbed(syl.yMixL, syl.yMixR, kLC, 1.0, kMixtureSkip, outside);
  centreLane(sy, "syllabic");
  const SepBusProbe& Py = sy.probe;
  const int64_t Wy = capturedLength(Py, "Py");
  for (const auto* x : {&syl.y, &syl.yL, &syl.yR}) reaching(*x, Wy, "a syllabic stem");
  const SepLanes Vy = SepShadow::filter(syl.y, syl.y, Py);
  const SepLanes Sy = SepShadow::filter(syl.yL, syl.yR, Py);
  reaching(Vy.c, Wy, "the syllabic voice shadow");
  reaching(Sy.c, Wy, "the syllabic sides shadow");
  f.idSyl = SepMetrics::identityDB({Vy.c, Sy.c}, Py.alignedLane(Py.outC), 0);
  const double eY = windowEnergy(syl.y, Wy);
  f.sylSel = ratioDB(windowEnergy(Vy.c, Wy), windowEnergy(Sy.c, Wy));
  if (shipped) {
    const SepLanes m0 = SepShadow::morph(Sy, syl.yL, syl.yR, 0.0f);
    f.sylSel0 = ratioDB(eY, windowEnergy(reaching(m0.c, Wy, "the syllabic morph at 0"), Wy));
  }
  f.sylCapture = ratioDB(windowEnergy(Vy.c, Wy), eY);
  f.sylSidesC = ratioDB(windowEnergy(Sy.c, Wy), (windowEnergy(syl.yL, Wy) + windowEnergy(syl.yR, Wy)) / 2.0);

  f.aligned = P.aligned && Py.aligned;
  return f;
}

}  // namespace

Outcome separationSelectivity() {
  const WhiteSet white = whiteSet(kStimulusFrames);
  const SyllabicSet syl = syllabicSet(kStimulusFrames);
  const AttackStimulus attack = attackStimulus();
  try {
    const MixtureFigures shipped = figures(white, syl, attack, false);
    const MixtureFigures outside = figures(white, syl, attack, true);
    return {selectivityPass(shipped), selectivityDetail(shipped, outside), {}};
  } catch (const FixtureShort& e) {
    return {false, std::string("fixture short: ") + e.what(), {}};
  }
}

}  // namespace HarnessChecks
