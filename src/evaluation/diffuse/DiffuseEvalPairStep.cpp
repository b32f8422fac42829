// DiffuseEval, the pair allpass's step (the closing lines of section H): the render kernel does
// not glide the HF pair allpass's coefficient when a plan changes it; the new coefficient takes
// effect at the plan's first sample from a cleared ring. These lines set that step beside two
// glide laws, offline on single signals, and measure it live in the renderer across the JP join.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"
#include "evaluation/rendereval/LayoutRenderEvalZipper.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"

namespace DiffuseEval {

namespace {

using detail::join;
using ReportText::format;

constexpr float kG = 0.4f;
// The section's echoes come 96 samples apart, each 0.4 of the one before, so 8192 samples hold
// about 85 of them and the truncated remainder is far below float precision.
constexpr int kImpulse = 8192;
constexpr int kSwitchAt = 4800;
// The switch sits at 100 ms (48 samples per ms), the 50 ms search window ends at sample 7200, and
// the steady level is read from 9600 to the end, so a shorter signal would starve the last
// reading.
constexpr int kSwitchLength = 14400;
constexpr int kLiveLength = 192000;
// The squares add up to 1 (0.8214 + 0.1786), so the pan keeps the signal's power; 25° is 20° short
// of the equal-gain 45°, which puts L about 6.6 dB above R.
constexpr float kPanL = 0.90630782f;  // cos 25°
constexpr float kPanR = 0.42261827f;  // sin 25°
// The first three are odd multiples of 250 Hz (13, 21, 41), where a 96-sample section at 48 kHz
// turns the phase by half a cycle; the last two are even multiples (12, 40), where it returns the
// input in phase.
const std::vector<double> kFreqs = {3250, 5250, 10250, 3000, 10000};

// |Σ h[n]·e^(−iωn)| in double over the whole response.
double dftMagnitude(const std::vector<float>& h, double f) {
  const double w = 2.0 * M_PI * f / kRate;
  double re = 0, im = 0;
  for (size_t n = 0; n < h.size(); ++n) {
    // Zero samples add nothing to either sum, so a lone impulse costs one sine and cosine instead
    // of thousands.
    if (h[n] == 0.0f) continue;
    re += double(h[n]) * std::cos(w * double(n));
    im -= double(h[n]) * std::sin(w * double(n));
  }
  return std::hypot(re, im);
}

// 20·log10 of half the magnitude (a sum of two copies re dry + dry), −240 at or below 1e-12.
double halfDB(const std::vector<float>& h, double f) {
  // The half makes two identical copies read 0 dB (0.5 · 2 = 1), while a copy plus its inverse
  // falls to the −240 floor instead of reaching log10(0).
  const double m = 0.5 * dftMagnitude(h, f);
  return m <= 1e-12 ? -240.0 : 20.0 * std::log10(m);
}

// The result takes the length of a, so b must be at least as long; callers here pass responses of
// equal length.
std::vector<float> sumOf(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

std::vector<float> sine(double f, int samples) {
  std::vector<float> x(static_cast<size_t>(samples));
  for (size_t n = 0; n < x.size(); ++n) x[n] = float(0.25 * std::sin(2.0 * M_PI * f * double(n) / kRate));
  return x;
}

// The generator is seeded on each call, so the same seed repeats the same samples and figures can
// be compared between runs.
std::vector<float> whiteNoise(uint64_t seed, int samples) {
  XorShift gen(seed);
  std::vector<float> x(static_cast<size_t>(samples));
  for (float& v : x) v = gen.bipolar() * 0.1f;
  return x;
}

// The lowest 1 ms RMS of sig re dry over the 50 ms from the switch, in dB.
double lowDB(const std::vector<float>& sig, const std::vector<float>& dry) {
  // Starts at infinity so that the first window sets it. The 50 windows of 48 samples lie end to
  // end from the switch, and each is divided by the dry signal in the same window, so the sine's
  // own phase within a window largely cancels out of the ratio.
  double lowest = std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < 50; ++k) {
    const long a = kSwitchAt + 48 * long(k);
    lowest = std::min(lowest, SepMetrics::windowRMS(sig, a, a + 48) / std::max(SepMetrics::windowRMS(dry, a, a + 48), 1e-12));
  }
  return 20.0 * std::log10(std::max(lowest, 1e-12));
}

std::string b12Line(const std::vector<float>& dry, const std::vector<float>& plus) {
  const std::vector<float> sum = sumOf(dry, plus);
  std::vector<double> levels;
  // Steps of 500 Hz from 1750 Hz stay on the odd multiples of 250 Hz and give 45 values, the last
  // at 23750 Hz. That is why the text can print 23750 as a constant; changing the start, step or
  // limit means changing it too.
  for (double f = 1750; f < 24000; f += 500) levels.push_back(halfDB(sum, f));
  return format(
      "B12's structure on one signal (offline; mix 1): at the %d odd multiples of 250 Hz from 1750 Hz to %.0f Hz the "
      "coherent sum dry + AP(%+.1f) reads %+.1f dB (1750 Hz) … %+.1f dB (%.0f Hz) re dry + dry (min %+.1f dB): a "
      "permanent comb whenever one copy of a direct share is allpassed and another is not (the one-sided option of Q12)",
      int(levels.size()), 23750.0, double(kG), levels.front(), levels.back(), 23750.0,
      *std::min_element(levels.begin(), levels.end()));
}

// Sets two ways of treating a pair against each other: one copy allpassed and one dry, or both
// allpassed with opposite signs. The closing 0.0 is the reference itself, printed for the reader,
// and the clamp on the opposite-sign sum gives the same −240 dB floor as halfDB.
std::string steadyLine(const std::vector<float>& dry, const std::vector<float>& plus, const std::vector<float>& minus) {
  const std::vector<float> dryPlus = sumOf(dry, plus);
  const std::vector<float> plusMinus = sumOf(plus, minus);
  std::vector<std::string> texts;
  for (double f : kFreqs) {
    texts.push_back(format(
        "%.0f Hz: |AP(+g)| %+.2f dB, |AP(−g)| %+.2f dB; dry + AP(+g) %+.1f dB, AP(+g) + AP(−g) %+.1f dB, dry + dry "
        "%+.1f dB",
        f, 20.0 * std::log10(dftMagnitude(plus, f)), 20.0 * std::log10(dftMagnitude(minus, f)), halfDB(dryPlus, f),
        20.0 * std::log10(std::max(0.5 * dftMagnitude(plusMinus, f), 1e-12)), 0.0));
  }
  return "steady coherent sums of two equal-level copies, re dry + dry (offline, the Float routine's impulse response, "
         "a direct DFT): " +
         join(texts, "; ");
}

// Builds four versions of one signal that are dry up to the switch and allpassed after it, then
// reports the deepest dip of each. The warm version has run through the section since sample 0, so
// glides and the warm step mix in a settled output; the cleared version starts the section at the
// switch.
std::string switchText(const std::string& name, const std::vector<float>& x) {
  const std::vector<float> warm = apSignal(x, kG, 0);
  const std::vector<float> cleared = apSignal(x, kG, kSwitchAt);
  std::vector<float> linear = x, cosSin = x, step = x;
  float s = 0;
  for (size_t n = size_t(kSwitchAt); n < x.size(); ++n) {
    // One-pole approach to 1: the distance to 1 shrinks by 0.99584198 per sample, a time constant
    // of about 240 samples or 5 ms. s passes 0.5 after roughly 166 samples, in the fourth 1 ms
    // window, where both laws weight x and warm equally and cancel if warm is −x. After the 50 ms
    // searched, about ten time constants have gone by.
    s = (s - 1.0f) * 0.99584198f + 1.0f;
    linear[n] = (1.0f - s) * x[n] + s * warm[n];
    cosSin[n] = std::cos(s * 1.5707963f) * x[n] + std::sin(s * 1.5707963f) * warm[n];
    step[n] = warm[n];
  }
  // Read well after the switch, from the warm version, so neither the glide nor the filling of the
  // ring colours the steady figure.
  const double steady = 20.0 * std::log10(SepMetrics::windowRMS(warm, 9600, long(warm.size())) / SepMetrics::windowRMS(x, 9600, long(x.size())));
  return format(
      "%@: linear glide %+.1f dB, cos/sin glide %+.1f dB, step (warm ring) %+.1f dB, step (cleared ring, the kernel's) "
      "%+.1f dB; steady allpassed re dry %+.2f dB",
      name, lowDB(linear, x), lowDB(cosSin, x), lowDB(step, x), lowDB(cleared, x), steady);
}

LayoutInput panned(const std::vector<float>& s) {
  LayoutInput in;
  in.chans.assign(2, std::vector<float>(s.size()));
  for (size_t n = 0; n < s.size(); ++n) {
    in.chans[0][n] = s[n] * kPanL;
    in.chans[1][n] = s[n] * kPanR;
  }
  return LayoutRenderEval::withLead(in);
}

// Renders the same join twice, with the step-5 bits set and with none, and compares lanes L and L2
// of the two results. Since both renders share the input and the join, the ratio isolates what the
// bits change. freq is given for a sine and empty for noise, which has no single slope to bound.
std::string liveLine(const LayoutRenderEval::Join& jp, const std::string& name, std::optional<double> freq,
                     const LayoutInput& input) {
  // The event is placed on the renderer's own timeline, but the lanes returned start kSkip frames
  // later, so windows on them must use this shifted position.
  constexpr int joinAt = LayoutRenderEval::kJoinFrame - LayoutRenderEval::kSkip;  // delivered 25152
  const auto renderJP = [&](uint8_t step5) {
    LayoutRenderOpts opts;
    opts.on = true;
    opts.step5 = step5;
    LayoutEvent e;
    e.at = LayoutRenderEval::kJoinFrame;
    e.devs = detail::joined(jp);
    opts.events.push_back(std::move(e));
    return LayoutRenderEval::render(jp.base, input, 1, LayoutLeg::all, opts).lanes;
  };
  const auto with = renderJP(7);
  const auto without = renderJP(0);
  // Names come from the device list before the join, so L and L2 have to exist already in the base
  // layout.
  const std::vector<std::string> names = LayoutGolden::laneNames(jp.base);

  std::vector<std::string> texts;
  for (const std::string wanted : {"L", "L2"}) {
    const size_t i = size_t(std::find(names.begin(), names.end(), wanted) - names.begin());
    // The index is checked against both renders as well as the names, because the reads below are
    // unchecked.
    if (i >= names.size() || i >= with.size() || i >= without.size()) {
      throw std::logic_error("DiffuseEval::pairStepLines: no lane " + wanted);
    }
    const std::vector<float>& a = with[i];
    const std::vector<float>& b = without[i];
    // Worst steps from 10 ms before the join to 2 s after it; steady levels over 1.5 s to 2 s after.
    const float stepWith = LayoutRenderEval::worstStep(a, joinAt - 480, joinAt + 96000);
    const float stepWithout = LayoutRenderEval::worstStep(b, joinAt - 480, joinAt + 96000);
    const double rmsWith = SepMetrics::windowRMS(a, joinAt + 72000, joinAt + 96000);
    const double rmsWithout = SepMetrics::windowRMS(b, joinAt + 72000, joinAt + 96000);
    double lowest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < 50; ++k) {
      const long from = joinAt + 48 * long(k);
      const double den = SepMetrics::windowRMS(b, from, from + 48);
      // Windows where the reference is practically silent are skipped, otherwise a ratio of two
      // tiny numbers could decide the minimum.
      if (den > 1e-9) lowest = std::min(lowest, SepMetrics::windowRMS(a, from, from + 48) / den);
    }
    // A sine of peak A moves at most 2πf/rate · A between samples, and A is √2 times its RMS; at
    // 3000 Hz and 48 kHz that is about 0.39 · A. A worst step clearly above the bound is therefore
    // a jump and not the waveform itself.
    const std::string slope =
        freq ? format(" (the sine's slope bound at the louder level %.5f)",
                      (2.0 * M_PI * *freq / kRate) * std::sqrt(2.0) * std::max(rmsWith, rmsWithout))
             : std::string();
    texts.push_back(format(
        "%@ worst step %.5f (without %.5f)%@; lowest 1 ms RMS with / without in the 50 ms from the join %+.1f dB; "
        "steady with / without after %+.2f dB",
        wanted, double(stepWith), double(stepWithout), slope, 20.0 * std::log10(std::max(lowest, 1e-12)),
        20.0 * std::log10(rmsWith / std::max(rmsWithout, 1e-12))));
  }
  return format(
             "JP live, %@ panned 20° toward L (the join at the block of delivered %d; the coefficient takes effect at "
             "its first sample from a cleared ring — the step): ",
             name, joinAt) +
         join(texts, "; ");
}

}  // namespace

// Goes from steady responses to the offline switch and then to the live renderer. The live part
// dominates the run time: six signals, two renders for each.
std::vector<std::string> pairStepLines() {
  std::vector<std::string> lines;
  // A unit impulse is the dry path's own response, so adding it to an allpass response of the same
  // length gives the response of the two copies summed.
  std::vector<float> dry(kImpulse, 0.0f);
  dry[0] = 1.0f;
  const std::vector<float> plus = apImpulse(kG, kImpulse);
  const std::vector<float> minus = apImpulse(-kG, kImpulse);
  lines.push_back(b12Line(dry, plus));
  lines.push_back(steadyLine(dry, plus, minus));

  std::vector<std::string> texts;
  for (double f : kFreqs) texts.push_back(switchText(format("%.0f Hz", f), sine(f, kSwitchLength)));
  texts.push_back(switchText("white noise", whiteNoise(434654, kSwitchLength)));
  lines.push_back(
      format("the switch on one signal (offline, g %+.1f; lowest 1 ms RMS in the 50 ms from the switch re the dry "
             "signal in the same window): ",
             double(kG)) +
      join(texts, "; ") +
      ". At the odd multiples of 250 Hz the two ends are x and −x: any mix w₁·x + w₂·(−x) with w₁ going 1 → 0 and w₂ "
      "0 → 1 crosses w₁ = w₂, a null, whatever the law; a coefficient glide cannot help either (the section is −1 "
      "there for every g). So the kernel glides nothing: the coefficient takes effect at the plan's first sample (a "
      "step)");

  // Held in a local because jp is an iterator into it and is used until the last live line.
  const std::vector<LayoutRenderEval::Join> all = joins();
  const auto jp = std::find_if(all.begin(), all.end(), [](const LayoutRenderEval::Join& j) { return j.id == "JP"; });
  if (jp == all.end()) throw std::logic_error("DiffuseEval::pairStepLines: no join JP");
  for (double f : kFreqs) {
    lines.push_back(liveLine(*jp, format("%.0f Hz sine", f), f, panned(sine(f, kLiveLength))));
  }
  lines.push_back(liveLine(*jp, "white noise", std::nullopt, panned(whiteNoise(388823, kLiveLength))));
  return lines;
}

}  // namespace DiffuseEval
