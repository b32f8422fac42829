/*
 * Builds test signals in memory, runs them through the Harness metrics and turns each measured
 * figure into an Outcome with a verdict and a printed detail. Tones and seeded noise feed the
 * loudness and kurtosis checks, while graded damage to one source gives the two damage metrics a
 * known order to reproduce. Generators are local and restart from fixed states, so the checks
 * share nothing mutable and can run in any order.
 */
#include "diagnostics/harness/audio/HarnessChecksLoudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

constexpr double kLoudnessFs = 48000.0;

double lufs(const std::vector<std::vector<float>>& channels) { return Harness::integratedLUFS(channels, std::nullopt, kLoudnessFs); }

// n draws of a generator whose state is set directly, each bipolar() * scale.
std::vector<float> noise(uint64_t state, int n, float scale) {
  // Writing the state directly bypasses the seeding constructor and its replacement for 0. A
  // xorshift never leaves state 0, so callers pass a nonzero one.
  XorShift g;
  g.s = state;
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = g.bipolar() * scale;
  return x;
}

}  // namespace

std::vector<float> calibrationTone(int n) {
  std::vector<float> x(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    // The phase is formed in double because it grows large: near 4 s it is about 25,057 rad, where
    // adjacent floats lie about 0.002 rad apart. Rounding once per sample keeps that error from
    // accumulating.
    const float arg = float(2.0 * M_PI * 997.0 * double(i) / kLoudnessFs);
    x[size_t(i)] = 0.1f * std::sin(arg);
  }
  return x;
}

Harness::Spectrogram zeroed(const Harness::Spectrogram& source, double fraction, uint64_t seed) {
  XorShift rng(seed);
  const double bound = fraction * 1000.0;
  Harness::Spectrogram out = source;
  for (Harness::SpectrumFrame& frame : out) {
    for (float& v : frame) {
      // The remainder runs from 0 to 999, so fraction 0.3 gives bound 300 and clears the draws 0
      // to 299; 0 clears nothing and 1 clears every bin. The generator steps even for bins already
      // at 0, which ties the pattern to seed and position alone.
      if (double(rng.step() % 1000) < bound) v = 0.0f;
    }
  }
  return out;
}

StereoPair collapsed(const std::vector<float>& l, const std::vector<float>& r, float amount) {
  StereoPair out;
  out.l.resize(l.size());
  out.r.resize(l.size());
  const float keep = 1.0f - amount;
  for (size_t i = 0; i < l.size(); ++i) {
    const float rv = i < r.size() ? r[i] : 0.0f;
    const float m = (l[i] + rv) * 0.5f;
    // With l = 1, r = 0 and amount 0.5, m is 0.5 and the outputs are 0.75 and 0.25: the difference
    // halves while the mid stays 0.5.
    out.l[i] = keep * l[i] + amount * m;
    out.r[i] = keep * rv + amount * m;
  }
  return out;
}

Outcome sineAnchor() {
  const std::vector<float> tone = calibrationTone(192000);
  // Amplitude 0.1 has mean square 0.005, and two channels add to 0.01, which is -20 dB. The
  // K-weighting gain near 997 Hz cancels the -0.691 offset of BS.1770. One channel alone would
  // read about 3 dB lower.
  const double l = lufs({tone, tone});
  return {std::fabs(l + 20.0) < 0.35, ReportText::format("%.2f LUFS (want -20.00 ±0.35)", l), {}};
}

Outcome loudnessGating() {
  const std::vector<float> tone = calibrationTone(144000);
  std::vector<float> tailed = tone;
  // The 4 s tail is scaled 60 dB below the tone's amplitude. An ungated mean would spread 3 s of
  // tone over 7 s and read about 3.7 dB low, well outside the 0.3 limit.
  const std::vector<float> tail = noise(7, 192000, 0.0001f);
  tailed.insert(tailed.end(), tail.begin(), tail.end());
  const double a = lufs({tone, tone});
  const double b = lufs({tailed, tailed});
  const double delta = a - b;
  return {std::fabs(delta) < 0.3, ReportText::format("%.2f vs %.2f LUFS (Δ %.3f, want <0.3)", a, b, delta), {}};
}

Outcome loudnessMatch() {
  const std::vector<float> dialogue = Harness::dialogueFilm(192000, kLoudnessFs).l;
  std::vector<float> boosted = dialogue;
  for (float& v : boosted) v *= 1.2589254f;
  const double reference = lufs({dialogue});
  const double detected = lufs({boosted}) - reference;
  // The factor 1.2589254 is +2 dB in amplitude, so a detected 2.0 gives g of about 0.794, its
  // inverse. Both limits are needed: a meter blind to level would leave no residual but would also
  // detect 0.
  const float g = float(std::pow(10.0, detected / -20.0));
  std::vector<float> matched = boosted;
  for (float& v : matched) v *= g;
  const double residual = lufs({matched}) - reference;
  const bool pass = std::fabs(detected - 2.0) < 0.2 && std::fabs(residual) < 0.1;
  return {pass, ReportText::format("detected %.2f LU, residual %.3f", detected, residual), {}};
}

Outcome corpusDeterminism() {
  const std::vector<Harness::Item> a = Harness::corpus(kLoudnessFs);
  const std::vector<Harness::Item> b = Harness::corpus(kLoudnessFs);
  // A differing item count settles the verdict before any samples are compared, and the loop stops
  // at the first item that differs.
  bool identical = a.size() == b.size();
  for (size_t i = 0; identical && i < std::min(a.size(), b.size()); ++i) {
    // Float equality sample by sample (std::vector's == compares with ==).
    identical = a[i].l == b[i].l && a[i].r == b[i].r && a[i].name == b[i].name;
  }
  return {identical, std::to_string(a.size()) + " items, bit-identical: " + HarnessText::boolean(identical), {}};
}

Outcome simulatorIdentity() { return simulatorIdentityWith(Harness::simulate); }

Outcome simulatorIdentityWith(const Simulator& simulate) {
  const std::vector<float> response = Harness::roomIR(42, 240, 4800);
  std::vector<float> impulse(9600, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> out = simulate({impulse}, {response});
  float e = 0.0f;
  const size_t n = std::min(out.size(), response.size());
  for (size_t i = 0; i < n; ++i) {
    const float d = std::fabs(out[i] - response[i]);
    // A NaN difference is the worst error there is.
    if (!(d <= e)) e = d;
  }
  return {e < 0.0001f, ReportText::format("max |err| %.2e (want <1e-4)", e), {}};
}

Outcome kurtosisMonotone() {
  const Harness::Spectrogram s = Harness::stft(noise(28161, 192000, 0.2f));
  const double k0 = Harness::deltaKurtPI(s, s, kLoudnessFs);
  const double k30 = Harness::deltaKurtPI(s, zeroed(s, 0.3, 1), kLoudnessFs);
  const double k60 = Harness::deltaKurtPI(s, zeroed(s, 0.6, 2), kLoudnessFs);
  const double k90 = Harness::deltaKurtPI(s, zeroed(s, 0.9, 3), kLoudnessFs);
  // Each damaged copy is compared with the same intact s, not with the previous copy. The strict
  // chain makes a tie between two damage levels fail.
  const bool pass = k0 < 0.02 && k0 < k30 && k30 < k60 && k60 < k90;
  return {pass, ReportText::format("0%%:%.3f 30%%:%.3f 60%%:%.3f 90%%:%.3f", k0, k30, k60, k90), {}};
}

Outcome imageCollapse() {
  const Harness::Item item = Harness::hardPanned(192000, kLoudnessFs);
  const StereoPair half = collapsed(item.l, item.r, 0.5f);
  const StereoPair mono = collapsed(item.l, item.r, 1.0f);
  const double id = Harness::dld(item.l, item.r, item.l, item.r);
  const double h = Harness::dld(item.l, item.r, half.l, half.r);
  const double m = Harness::dld(item.l, item.r, mono.l, mono.r);
  const bool pass = id < 0.01 && id < h && h < m;
  return {pass, ReportText::format("id:%.4f half:%.3f mono:%.3f", id, h, m), {}};
}

}  // namespace HarnessChecks
