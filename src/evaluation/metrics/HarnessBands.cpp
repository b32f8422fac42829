// Harness: the band metrics (colouration, interaural cues, nonlinear coherence), all filtering
// through the constant-0-dB-peak band-pass section designed at 48 kHz.
#include <algorithm>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"
#include "platform/MathConstants.hpp"

namespace Harness {

namespace {
// Fixes what fc means: on a 44100 Hz signal, a section designed for 1000 Hz would peak near 919
// Hz.
constexpr double kDesignRate = 48000;
}  // namespace

// The audio-EQ cookbook band-pass with a 0 dB peak at fc.
Biquad bandPass48k(double fc, double q) {
  const double w0 = (fc * (2 * kPi)) / kDesignRate;
  const double s = std::sin(w0), c = std::cos(w0);
  const double alpha = s / (2 * q);
  const double a0 = 1 + alpha;
  // Everything is divided by a0, so run() needs no a0 term.
  return Biquad{alpha / a0, 0.0, (-alpha) / a0, (c * -2.0) / a0, (1 - alpha) / a0};
}

namespace {

// Direct form I from zero state, outputs kept in double; the b1 (zero) term is multiplied in.
std::vector<double> run(const Biquad& f, const std::vector<float>& x) {
  std::vector<double> out(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    // The grouping sets the rounding order; regrouping the terms can shift the last bits of every
    // figure built on it.
    const double y = ((f.b2 * x2 + (f.b1 * x1 + f.b0 * xi)) - f.a1 * y1) - f.a2 * y2;
    out[i] = y;
    x2 = x1;
    x1 = xi;
    y2 = y1;
    y1 = y;
  }
  return out;
}

// A sum, not a mean: doubling a steady signal's length adds 3 dB, so compared signals should be
// equally long.
double energy(const std::vector<double>& y) {
  double e = 0;
  for (double v : y) e += v * v;
  return e;
}

// While present is false, ild and ic are placeholders and must not enter an average.
struct Cues {
  bool present = false;
  double ild = 0;
  double ic = 0;
};

// Level difference is left over right in dB, so energies 4 and 1 give +6.02. Coherence is the
// zero-lag correlation, normalised by both energies.
Cues cues(const Biquad& f, const std::vector<float>& l, const std::vector<float>& r) {
  const std::vector<double> yl = run(f, l), yr = run(f, r);
  const size_t n = std::min(yl.size(), yr.size());
  double el = 0, er = 0, x = 0;
  for (size_t i = 0; i < n; ++i) {
    el += yl[i] * yl[i];
    er += yr[i] * yr[i];
    x += yl[i] * yr[i];
  }
  // Written as a negated test so that a NaN energy also counts as absent.
  if (!(el > 1e-10 && er > 1e-10)) return {};
  // The absolute value makes a polarity-inverted pair read 1, just like an in-phase one.
  return Cues{true, 10 * std::log10(el / er), std::fabs(x) / std::sqrt(el * er)};
}

// 1 - e^(-2 pi 30 / 48000): a 30 Hz one-pole envelope follower.
constexpr double kEnvelopeCoeff = 0.003919290271836684;
constexpr size_t kEnvelopeStride = 32;
// Records fall at samples 0, 32, 64 and so on, so nine of them need at least 257 samples.
constexpr size_t kMinEnvelopeRecords = 9;

}  // namespace

double colourationDB(const std::vector<float>& ref, const std::vector<float>& test) {
  constexpr double kThirdStep = 1.2599210498948732;  // cube root of 2
  double worst = 0;
  // Three steps double fc: the bands run from 125 Hz to about 8000 Hz, and the next, near 10079
  // Hz, ends the loop.
  for (double fc = 125; fc < 10000; fc *= kThirdStep) {
    const Biquad f = bandPass48k(fc, 4.3);
    const double eRef = energy(run(f, ref)), eTest = energy(run(f, test));
    // Both energies must clear the floor, which keeps the ratio and its logarithm finite. Boosts
    // and cuts count alike: twice or half the reference energy both give 3.01 dB.
    if (eRef > 1e-9 && eTest > 1e-9) worst = std::max(worst, std::fabs(10 * std::log10(eTest / eRef)));
  }
  return worst;
}

// A band counts only when all four signals carry energy in it, so both means divide by the same
// count and one silent channel drops the band instead of skewing them.
CueDeviation cueDeviation(const std::vector<float>& refL, const std::vector<float>& refR,
                          const std::vector<float>& tstL, const std::vector<float>& tstR) {
  double ildSum = 0, icSum = 0;
  int count = 0;
  for (double fc : {250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0}) {
    const Biquad f = bandPass48k(fc, 1.2);
    const Cues a = cues(f, refL, refR);
    if (!a.present) continue;
    const Cues b = cues(f, tstL, tstR);
    if (!b.present) continue;
    ildSum += std::fabs(a.ild - b.ild);
    icSum += std::fabs(a.ic - b.ic);
    ++count;
  }
  if (count == 0) return {};
  return CueDeviation{ildSum / count, icSum / count};
}

double nonlinCoh(const std::vector<float>& ref, const std::vector<float>& test) {
  // New energy: share of each band in the test that was (nearly) absent from the reference.
  constexpr double kNewBands[] = {300, 600, 900, 1200, 1800, 2400, 3600, 4800, 7200};
  constexpr size_t kNew = std::size(kNewBands);
  double eRef[kNew], eTest[kNew];
  double sumRef = 0, sumTest = 0;
  for (size_t b = 0; b < kNew; ++b) {
    const Biquad f = bandPass48k(kNewBands[b], 4.0);
    eRef[b] = energy(run(f, ref));
    eTest[b] = energy(run(f, test));
    sumRef += eRef[b];
    sumTest += eTest[b];
  }
  // The floors keep the shares below finite when a signal is silent.
  const double totRef = std::max(sumRef, 1e-12), totTest = std::max(sumTest, 1e-12);
  double fresh = 0;
  // Shares rather than energies are compared, so a plain gain change adds nothing. A band rising
  // from a share of 0.01 to 0.05 adds 0.04, which costs 0.12 after the factor of 3; falling shares
  // are clipped to 0.
  for (size_t b = 0; b < kNew; ++b)
    if (eRef[b] / totRef < 0.02) fresh += std::max(eTest[b] / totTest - eRef[b] / totRef, 0.0);
  const double newEnergy = 3 * fresh;

  // Coherence of the 30 Hz band envelopes, sampled every 32 samples.
  double rSum = 0;
  int rCount = 0;
  for (double fc : {300.0, 600.0, 1200.0, 2400.0, 4800.0}) {
    const Biquad f = bandPass48k(fc, 1.4);
    const std::vector<double> ya = run(f, ref), yb = run(f, test);
    const size_t n = std::min(ya.size(), yb.size());
    std::vector<double> ea, eb;
    ea.reserve(n / kEnvelopeStride + 1);
    eb.reserve(n / kEnvelopeStride + 1);
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
      ma = ma + (std::fabs(ya[i]) - ma) * kEnvelopeCoeff;
      mb = mb + (std::fabs(yb[i]) - mb) * kEnvelopeCoeff;
      // The followers advance on every sample and only the recording is thinned, so the stride
      // leaves the smoothing unchanged.
      if (i % kEnvelopeStride == 0) {
        ea.push_back(ma);
        eb.push_back(mb);
      }
    }
    const size_t m = ea.size();
    if (m < kMinEnvelopeRecords) continue;
    double sa = 0, sb = 0;
    for (size_t i = 0; i < m; ++i) {
      sa += ea[i];
      sb += eb[i];
    }
    // Removing the means makes the result a correlation of envelope movement, unaffected by
    // constant offset or scale.
    const double meanA = sa / double(m), meanB = sb / double(m);
    double saa = 0, sab = 0, sbb = 0;
    for (size_t i = 0; i < m; ++i) {
      const double da = ea[i] - meanA, db = eb[i] - meanB;
      saa += da * da;
      sab += da * db;
      sbb += db * db;
    }
    // A nearly constant envelope has no meaningful correlation, so its band is left out of the
    // average.
    if (saa > 1e-12 && sbb > 1e-12) {
      rSum += sab / std::sqrt(saa * sbb);
      ++rCount;
    }
  }
  // Without a usable band the coherence defaults to 1, and only new energy can lower the result:
  // two silent signals score 1, while a silent reference against an audible test loses 3 and
  // clamps to 0.
  const double coherence = rCount > 0 ? rSum / rCount : 1.0;
  return std::clamp(coherence - newEnergy, 0.0, 1.0);
}

}  // namespace Harness
