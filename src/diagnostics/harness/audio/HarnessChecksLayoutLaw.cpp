// H11 to H15: the table, vector, metric and allpass laws, computed without a render, and H12's
// two renders of a programme into a C lane and into a C+L+RL lane.
#include "diagnostics/harness/audio/HarnessChecksLayoutLaw.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "evaluation/metrics/GerzonVectors.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/SignalLevel.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

// Half a second at 48 kHz. It goes to the renderer, and the input level is measured from the same
// frame on, so the start of the programme stays out of the comparison.
constexpr int kSkip = 24000;

// The level of the only lane of a render of (x, x) with one role set at separation 1 (-160 dB
// when the render gives no lane).
double singleLaneDB(const HarnessSelfTest::Renderer& render, const std::vector<float>& x, RoleSet roles) {
  const HarnessSelfTest::RenderLanes lanes = render(x, x, {roles}, 1.0, kSkip);
  return lanes.empty() ? SignalLevel::levelDB({}) : SignalLevel::levelDB(lanes[0]);
}

}  // namespace

Outcome abxPowerTable() { return abxPowerTableWith(Harness::binomial); }

// Judges the table it is handed; abxPowerTable hands it Harness::binomial. With guessing at one
// half, 12 or more right out of 16 has probability 2517/65536 = 0.038, under 0.05, while 11 or
// more has 0.105, so the threshold must be 12. The power for 40 trials is printed but not judged.
Outcome abxPowerTableWith(const BinomialTable& binomial) {
  const Harness::BinomialTest t16 = binomial(16, 0.05, 0.75);
  const Harness::BinomialTest t40 = binomial(40, 0.05, 0.75);
  const bool pass = t16.threshold == 12 && t40.threshold == 26 && 0.55 < t16.power && t16.power < 0.72;
  return {pass,
          ReportText::format("16→%d (power %.2f), 40→%d (power %.2f)", t16.threshold, t16.power, t40.threshold,
                             t40.power),
          {}};
}

Outcome conservation() { return conservationWith(HarnessSelfTest::render); }

Outcome conservationWith(const HarnessSelfTest::Renderer& render) {
  // Three tones with single-precision angular frequencies (350, 620 and 940 Hz).
  std::vector<float> programme(96000);
  for (size_t n = 0; n < programme.size(); ++n) {
    const float t = float(n) / 48000.0f;
    programme[n] = 0.1f * (std::sin(2199.1147f * t) + std::sin(3895.5747f * t) + std::sin(5906.1938f * t));
  }
  const double inDB = SignalLevel::levelDB(std::vector<float>(programme.begin() + kSkip, programme.end()));
  const double stackDB = singleLaneDB(render, programme, RoleSet{Role::C, Role::L, Role::RL});
  const double cDB = singleLaneDB(render, programme, RoleSet{Role::C});
  // Both inputs carry the same signal, so their sum doubles the amplitude: 20·log10(2) = 6.02 dB.
  // The stack must stay near the C lane alone, which fails if added roles add level. Should
  // neither render give a lane, both levels read -160 dB and their difference passes, but the
  // second condition still fails.
  const bool pass = std::fabs(stackDB - cDB) < 0.6 && std::fabs((cDB - inDB) - 6.02) < 0.9;
  return {pass,
          ReportText::format("C lane %+.2f dB re input (≈+6.02, pair-sum), C+L+RL stack %+.2f dB re C (no doubling)",
                             cDB - inDB, stackDB - cDB),
          {}};
}

Outcome gerzonPans() {
  const Harness::GerzonVectors single = Harness::gerzonVectors({1.0}, {30.0});
  // Equal gains at ±30° cancel sideways and leave cos 30° = 0.866 forwards, so both vector lengths
  // must read 0.866 and the angle 0.
  const Harness::GerzonVectors pair = Harness::gerzonVectors({0.7071, 0.7071}, {-30.0, 30.0});
  const bool pass = std::fabs(single.rV - 1.0) < 1e-9 && std::fabs(single.rE - 1.0) < 1e-9 &&
                    std::fabs(single.thetaV - 30.0) < 1e-6 && std::fabs(pair.thetaV) < 1e-6 &&
                    std::fabs(pair.rE - 0.866) < 0.001 && std::fabs(pair.rV - 0.866) < 0.001;
  return {pass,
          ReportText::format("single rv %.3f θ %.1f°; pair rE %.3f (0.866) θ %.1f°", single.rV, single.thetaV, pair.rE,
                             pair.thetaV),
          {}};
}

Outcome cueMetrics() {
  constexpr size_t kN = 96000;
  XorShift g;
  // The fixed seed makes the figures repeat from run to run. Both noises come from this one
  // generator in turn, so b continues where a stopped and is a different sequence; reordering the
  // draws changes both signals.
  g.s = 2851;
  std::vector<float> a(kN), b(kN);
  for (float& v : a) v = 0.2f * g.bipolar();
  for (float& v : b) v = 0.2f * g.bipolar();

  // A 1200 Hz tone under a 4 Hz, 60 % amplitude swing; its clipped and scaled copies.
  std::vector<float> tone(kN), clipped(kN), clean(kN);
  const float w1200 = float(2.0 * M_PI * 1200.0);
  const float w4 = float(2.0 * M_PI * 4.0);
  for (size_t n = 0; n < kN; ++n) {
    const float t = float(n) / 48000.0f;
    tone[n] = std::sin(w1200 * t) * 0.5f * (1.0f + 0.6f * std::sin(w4 * t));
    // The tone peaks near 0.5 × 1.6 = 0.8, and tanh(3.2) is about 0.997, so the loud parts are
    // pressed flat while the 0.9 copy stays purely linear.
    clipped[n] = std::tanh(4.0f * tone[n]);
    clean[n] = 0.9f * tone[n];
  }

  // +2.5 dB peaking at 2 kHz, run in double precision from rest.
  std::vector<float> filtered(kN);
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t n = 0; n < kN; ++n) {
    const double x = a[n];
    // The input weights and the feedback terms sum to the same value at 0 Hz (about 0.0613), so
    // the gain there is 1 and the filter colours only the region around its peak.
    const double y = 1.0336093558114288 * x - 1.7371766383061895 * x1 + 0.7648482389918315 * x2 +
                     1.7371766383061895 * y1 - 0.7984575948032603 * y2;
    // The older sample must be shifted first; the other way round, both delays would hold the
    // newest value.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    filtered[n] = float(y);
  }

  const double icSame = Harness::cueDeviation(a, a, a, a).icDev;
  // Only the last channel differs from the call above: an identical pair is set against one with
  // unrelated noise.
  const double icDecor = Harness::cueDeviation(a, a, a, b).icDev;
  const double cohClean = Harness::nonlinCoh(tone, clean);
  const double cohClip = Harness::nonlinCoh(tone, clipped);
  const double colourId = Harness::colourationDB(a, a);
  const double colourEq = Harness::colourationDB(a, filtered);
  // Each metric needs a low reading on one case and a high one on the other, so a metric stuck at
  // a constant cannot pass.
  const bool pass = icDecor > 0.5 && cohClean > 0.99 && icSame < 0.02 && cohClip < 0.95 && colourId < 0.2 &&
                    1.2 < colourEq && colourEq < 4.0;
  return {pass,
          ReportText::format("icDev same %.3f / decor %.2f; coh clean %.3f / clip %.3f; colour id %.2f / +2.5dB@2k %.2f dB",
                             icSame, icDecor, cohClean, cohClip, colourId, colourEq),
          {}};
}

Outcome diffusionRing() {
  // y[n] = 0.4 y[n-96] + x[n-96] - 0.4 x[n] for a unit impulse x: a 2 ms allpass of gain 0.4.
  constexpr int kN = 48000, kDelay = 96;
  std::vector<double> x(kN, 0.0), y(kN, 0.0);
  x[0] = 1.0;
  for (int n = 0; n < kN; ++n) {
    const double fed = n >= kDelay ? 0.4 * y[size_t(n - kDelay)] + x[size_t(n - kDelay)] : 0.0;
    // The impulse gives -0.4 at n = 0, then 0.4 × -0.4 + 1 = 0.84 at n = 96, and each later echo
    // is 0.4 times the one before.
    y[size_t(n)] = fed - 0.4 * x[size_t(n)];
  }
  double total = 0, tail = 0;
  for (int n = 0; n < kN; ++n) {
    const double e = y[size_t(n)] * y[size_t(n)];
    total += e;
    // The echo at exactly 960 is left out, so the tail begins with the one at 1056. Its energy is
    // about 0.84 × 0.16^10 of a total of 1, near -80 dB, well under the limit.
    if (n > 960) tail += e;
  }
  // The floors keep the logarithm and the division finite when an energy is zero.
  const double ratio = 10.0 * std::log10(std::max(tail, 1e-20) / std::max(total, 1e-20));
  return {ratio < -40.0, ReportText::format("tail(>20 ms) %.1f dB re total (<−40)", ratio), {}};
}

}  // namespace HarnessChecks
