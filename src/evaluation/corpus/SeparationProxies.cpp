/*
 * Builds seeded test signals sample by sample: voice-like lines from summed harmonics, ambience
 * and clap noise, and layered stereo beds. Each generator turns its duration into a sample count,
 * walks through it in order, adds events into a zeroed float buffer and hands the result to a
 * level step or into a bed. Control flow and sound share one random state per generator, so a draw
 * added, dropped or moved shifts everything after it. Where rounding to float happens, and in
 * which order layers are added, also shapes the exact output bits.
 */
#include "evaluation/corpus/SeparationProxies.hpp"
#include "evaluation/common/EvalRate.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/dsp/XorShift.hpp"

namespace SepCorpus {

namespace {

// A whole number of turns, so subtracting it leaves the sine of any integer harmonic unchanged
// apart from rounding, while the phase stays small enough to keep precision.
constexpr double kPhaseWrap = kTwoPi * 1000;

// The three kinds of draw, all advancing one state.
struct Draws {
  XorShift g;
  explicit Draws(uint64_t seed) : g(seed) {}
  // Steps of 1e-6 from 0 to 0.999999; 1 is not reached, so ranges built from it exclude their
  // upper end, while 0 can occur and must be guarded before a logarithm.
  double uniform() { return double(g.step() % 1000000) / 1000000; }
  float noise() { return g.bipolar(); }
  uint64_t index(uint64_t k) { return g.step() % k; }
  uint64_t raw() { return g.step(); }
};

// Int(seconds x 48000): truncated; a negative or non-finite count (a caller error) gives 0.
int64_t sampleCount(double seconds) {
  const double n = seconds * kRate;
  assert(n >= 0 && n < 0x1p62);
  // Written as a negated comparison so that NaN also lands here when asserts are compiled out.
  if (!(n > 0)) return 0;
  return n < 0x1p62 ? int64_t(n) : int64_t(1) << 62;
}

// Int(limit / f) capped at `cap` harmonics (0 for a non-positive or non-finite count).
int harmonicCount(double limit, double f, int cap) {
  const double k = limit / f;
  // Also catches NaN, and a fundamental above the limit, which leaves no harmonic at all. Example:
  // 5000 / 184 = 27.2 gives 27.
  if (!(k >= 1)) return 0;
  // The cap is compared in double before the cast, so a huge quotient is not converted to int.
  return k >= cap ? cap : int(k);
}

// The formant resonance term of harmonic frequency g for a formant F with squared bandwidth B.
double resonance(double g, double F, double B) {
  // Scaled to exactly 1 at g = 0, so formants can be multiplied together without shifting the low
  // end. With F = 730 and B = 1600 the peak at g = F is about 9.1.
  return (F * F + B) / std::sqrt(((g - F) * (g - F) + B) * ((g + F) * (g + F) + B));
}

void accumulate(std::vector<float>& out, int64_t k, double value) {
  // The value is rounded to float before the addition, not after it; adding in double would change
  // the output bits. There is no range check, so callers clip k to the buffer.
  out[size_t(k)] = out[size_t(k)] + static_cast<float>(value);
}

// Advances the phase by f and returns the weighted harmonic sum (weights above 0 only).
template <size_t H>
double harmonicSum(double& phase, double f, const std::array<double, H>& weights) {
  // The phase moves before it is read, so the first sample after a reset is already one step into
  // the cycle.
  phase = phase + (f * kTwoPi) / kRate;
  if (phase > kPhaseWrap) phase -= kPhaseWrap;
  double sum = 0;
  for (size_t h = 1; h <= H; ++h)
    if (weights[h - 1] > 0) sum += std::sin(phase * double(h)) * weights[h - 1];
  return sum;
}

double rmsOf(const float* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * double(x[i]);
  // The divisor of at least 1 makes an empty range return 0 instead of NaN.
  return std::sqrt(e / double(std::max<size_t>(n, 1)));
}

std::vector<float> noise(uint64_t seed, int64_t n) {
  XorShift g(seed);
  std::vector<float> x(size_t(std::max<int64_t>(n, 0)));
  for (auto& v : x) v = g.bipolar();
  return x;
}

void scale(std::vector<float>& x, float gain) {
  for (auto& v : x) v = v * gain;
}

}  // namespace

std::vector<float> speechProxy(double seconds, uint64_t seed, double f0) {
  const int64_t n = sampleCount(seconds);
  std::vector<float> out(size_t(n), 0.0f);
  Draws d(seed);
  // High-pass at 1500 Hz, Q 0.7071, for the plosives.
  const BQ plosiveHP{0.8703297674831151, -1.7406595349662302, 0.8703297674831151, -1.7237741687386445,
                     0.7575449011938158};
  std::array<double, 59> weights{};
  // Starts after 150 ms of silence; a signal of 7200 samples or fewer gets no phrase. The step to
  // the next phrase is taken inside the body, where t is set after the pause.
  for (int64_t t = 7200; n >= 7201 && t < n;) {
    const int64_t length = int64_t((d.uniform() + 1.6) * kRate);
    const int64_t e = std::min(t + length, n);
    // Uses the uncut length, so a phrase shortened by the end of the signal keeps the same pitch
    // slope instead of falling faster.
    const double phraseLength = double(std::max<int64_t>(length, 1));
    for (int64_t s = t;;) {
      // Syllables last 150 to 280 ms. The unclipped end is kept because it later decides whether
      // the phrase has room for another syllable.
      const int64_t rawEnd = s + int64_t((d.uniform() * 0.13 + 0.15) * kRate);
      const int64_t end = std::min(rawEnd, e);
      const auto& vowel = vowels[size_t(d.index(7))];
      // Drawn ahead of the consonant although used only for the voice, because the consonant
      // branches consume differing numbers of draws.
      const double jitterDraw = d.uniform();
      const double consonant = d.uniform();
      // One draw picks the onset: 40 % fricative, 30 % plosive, and otherwise the voice starts
      // directly.
      if (consonant < 0.4) {
        // Fricative: band-passed noise under a sine envelope.
        const int64_t c = int64_t((d.uniform() * 0.04 + 0.04) * kRate);
        const double fc = d.uniform() * 3000 + 3500;
        BQ bp = BQ::bandPass48k(fc, 2.8);
        const int64_t stop = std::min(s + c, end);
        for (int64_t j = 0; s + j < stop; ++j) {
          const double envelope = std::sin((double(j) * kPi) / double(c));
          const double y = bp.step(d.noise());
          accumulate(out, s + j, (envelope * y) * 0.35);
        }
        // The voice enters at three quarters of the fricative, so the two overlap: with c = 2400
        // it starts 1800 samples in, under the last 600 of noise.
        s = std::min(s + (c * 3) / 4, end);
      } else if (consonant < 0.7) {
        // Plosive: a 25 ms high-passed noise burst.
        BQ hp = plosiveHP;
        const int64_t stop = std::min(s + 1200, end);
        for (int64_t j = 0; s + j < stop; ++j) {
          // A 6 ms time constant: by the end of the 1200 samples the burst is down to about 1.6 %,
          // so cutting it there leaves little step.
          const double envelope = std::exp(double(j) / -288.0);
          const double y = hp.step(d.noise());
          accumulate(out, s + j, (envelope * y) * 0.5);
        }
        s = std::min(s + 1200, end);
      }
      // A syllable clipped by the phrase end may be used up by its consonant, leaving nothing to
      // voice.
      if (end - s >= 1) {
        const double jitter = ((jitterDraw + jitterDraw) - 1) * 0.08 + 1;
        // Restarting the phase per syllable causes no jump, since the attack ramp below begins at
        // 0.
        double phase = 0;
        for (int64_t k = s; k < end; ++k) {
          const int64_t i = k - s;
          // Position is counted from the phrase start t, not the syllable, so pitch falls from
          // 1.15 to 0.85 of f0 across the whole phrase; jitter then shifts each syllable by up to
          // 8 %.
          const double f = (f0 * ((double(k - t) / phraseLength) * -0.3 + 1.15)) * jitter;
          // Weights are refreshed once per millisecond to save work. Since i = 0 qualifies, a
          // syllable does not inherit the previous vowel's weights.
          if (i % 48 == 0) {
            const int count = harmonicCount(5000, f, 59);
            for (int h = 1; h <= 59; ++h) {
              const double g = f * h;
              weights[size_t(h - 1)] =
                  h > count ? 0.0
                            : ((resonance(g, vowel[0], 1600) * resonance(g, vowel[1], 3025)) *
                               resonance(g, vowel[2], 6400)) /
                                  h;
            }
          }
          const double sum = harmonicSum(phase, f, weights);
          // Fades out over 50 ms and in over 30 ms; the product also handles syllables too short
          // for both ramps to complete.
          const double release = std::min(double(end - k) / 2400, 1.0);
          const double attack = std::min(double(i) / 1440, 1.0);
          accumulate(out, k, (sum * (release * attack)) * 0.12);
        }
      }
      // Another syllable follows only if this one ended before the phrase did; otherwise the pause
      // is drawn and the outer loop moves on.
      if (rawEnd < e) {
        s = end;
        continue;
      }
      const int64_t pause = int64_t((d.uniform() * 0.35 + 0.35) * kRate);
      t = e + pause;
      break;
    }
  }
  return normalised(out, 0.08);
}

std::vector<float> sungProxy(double seconds, uint64_t seed, double root) {
  constexpr int kSemitones[] = {0, 2, 4, 5, 7, 9, 11, 12, 14};
  constexpr size_t kVowels[] = {0, 4, 3, 5};
  const int64_t n = sampleCount(seconds);
  std::vector<float> out(size_t(n), 0.0f);
  Draws d(seed);
  std::array<double, 79> weights{};
  // Phase and previous pitch live outside the note loop, so the oscillator runs on through note
  // changes and each note glides from the last one; the first glides from root.
  double phase = 0;
  double previous = root;
  int notes = 0;
  for (int64_t t = 4800; n >= 4801 && t < n;) {
    const int64_t e = std::min(t + int64_t((d.uniform() * 0.75 + 0.45) * kRate), n);
    const double ratio = std::exp2(double(kSemitones[d.index(9)]) / 12);
    const auto& vowel = vowels[kVowels[d.index(4)]];
    if (d.uniform() < 0.3) {
      // Sibilant onset: 30 ms of band-passed noise; the voice starts with it.
      const double fc = d.uniform() * 2500 + 4500;
      BQ bp = BQ::bandPass48k(fc, 2.4);
      const int64_t stop = std::min(t + 1440, e);
      for (int64_t j = 0; t + j < stop; ++j) {
        const double envelope = std::sin((double(j) * kPi) / 1440);
        const double y = bp.step(d.noise());
        accumulate(out, t + j, envelope * (y * 0.25));
      }
    }
    const double target = root * ratio;
    for (int64_t k = t; k < e; ++k) {
      const int64_t i = k - t;
      // Slides linearly in Hz over 60 ms and then holds the target.
      const double glide = previous + (target - previous) * std::min(double(i) / 2880, 1.0);
      // Vibrato waits 200 ms and then grows over another 200 ms to a depth of 1.5 %; its rate
      // below is 5.5 Hz.
      const double a = double(i - 9600) / 9600;
      const double depth = a >= 0 ? std::min(a, 1.0) * 0.015 : 0.0;
      const double f = glide * (std::sin((double(i) * 34.55751918948772) / kRate) * depth + 1);
      if (i % 48 == 0) {
        const int count = harmonicCount(8000, f, 79);
        for (int h = 1; h <= 79; ++h) {
          const double g = f * h;
          // The first term is the resonance formula written out for 2900 Hz with squared bandwidth
          // 40000, since 2900 squared plus 40000 is 8450000. It is added beside the vowel product,
          // so it keeps its strength whatever the vowel.
          weights[size_t(h - 1)] =
              h > count ? 0.0
                        : ((8450000 / std::sqrt(((g - 2900) * (g - 2900) + 40000) * ((g + 2900) * (g + 2900) + 40000))) *
                               0.6 +
                           resonance(g, vowel[2], 7225) * (resonance(g, vowel[0], 2025) * resonance(g, vowel[1], 3600))) /
                              h;
        }
      }
      const double sum = harmonicSum(phase, f, weights);
      // Both 40 ms ramps bring the level near 0 at note borders, which hides the switch to new
      // vowel weights.
      const double envelope = std::min(double(i) / 1920, 1.0) * std::min(double(e - k) / 1920, 1.0);
      accumulate(out, k, (envelope * sum) * 0.1);
    }
    ++notes;
    t = e;
    if (notes % 4 == 0) t += 14400;  // a breath after every fourth note
    previous = target;
  }
  return normalised(out, 0.08);
}

std::vector<float> ambienceChannel(uint64_t seed, int64_t n, double rate) {
  Draws d(seed);
  std::vector<float> out(size_t(std::max<int64_t>(n, 0)));
  double c0 = 0, c1 = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double x = d.noise();
    // Two one-pole low-passes, one fast and one slow, run on the same noise; mixing them with the
    // raw sample tilts the spectrum towards the lows.
    c0 = c0 + (x - c0) * 0.3;
    c1 = c1 + (x - c1) * 0.02;
    // The exponent swings by 0.15, so the level moves about 3 dB up and down.
    const double level = std::pow(10.0, std::sin(((rate * kTwoPi) * double(i)) / kRate) * 0.15);
    out[i] = static_cast<float>(level * (x * 0.15 + (c1 * 2.5 + c0 * 0.6)));
  }
  return normalised(out, 0.05);
}

std::vector<float> applauseChannel(uint64_t seed, int64_t n) {
  Draws d(seed);
  std::vector<float> out(size_t(std::max<int64_t>(n, 0)), 0.0f);
  for (int64_t b = 0; b < n;) {
    // Turns a uniform draw into exponentially distributed gaps averaging 40 ms. The floor of 1e-6
    // avoids the logarithm of 0 and caps a gap near 0.55 s; the minimum of one sample guarantees
    // that the loop advances.
    const int64_t gap = std::max<int64_t>(int64_t((std::log(std::max(d.uniform(), 1e-6)) / -25) * kRate), 1);
    const int64_t onset = b + gap;
    const double amplitude = (double(d.raw() % 1000) * 0.6) / 1000 + 0.4;
    for (int64_t i = 0; i < 480 && onset + i < n; ++i) {
      const double envelope = std::exp(double(i) / -110.0);
      accumulate(out, onset + i, (amplitude * envelope) * double(d.noise()));
    }
    // Continues from the clap's start rather than its end, so claps closer than 10 ms overlap and
    // add.
    b = onset;
  }
  // Band-pass 1500 Hz Q 0.6, then high-pass 300 Hz Q 0.7071.
  const BQ bandPass{0.139840638944575, 0, -0.139840638944575, -1.687263280248417, 0.7203187221108499};
  const BQ highPass{0.9726136465544697, -1.9452272931089394, 0.9726136465544697, -1.944477154070661,
                    0.9459774321472175};
  return normalised(filtered(filtered(out, bandPass), highPass), 0.05);
}

Bed ambience(double seconds, uint64_t seed) {
  const int64_t n = sampleCount(seconds);
  // Differing seeds and swell rates keep the two sides independent in both noise and level.
  return Bed{"ambience (uncorrelated)", ambienceChannel(seed, n, 0.13),
             ambienceChannel(seed ^ kAmbienceRightSeedXor, n, 0.21), "synthetic"};
}

Bed scoreBed(double seconds, uint64_t seed) {
  const int64_t n = sampleCount(seconds);
  std::vector<float> l(size_t(n), 0.0f), r(size_t(n), 0.0f);

  // Pads (Hz, pan in degrees, positive left).
  constexpr double kPads[4][2] = {{196, 25}, {247, -25}, {294, 40}, {370, -40}};
  for (const auto& pad : kPads) {
    const double f = pad[0], pan = pad[1];
    // Constant-power panning: 45 degrees sends everything left, -45 everything right. Pan 25 gives
    // theta 20 degrees, so gains of about 0.94 left and 0.34 right.
    const double theta = pan >= -45 ? ((45 - std::min(pan, 45.0)) * kPi) / 180 : kPi / 2;
    const float gl = static_cast<float>(std::cos(theta)), gr = static_cast<float>(std::sin(theta));
    double phase = 0;
    for (int64_t j = 0; j < n; ++j) {
      const double tau = double(j) / kRate;
      phase = phase + ((f * kTwoPi) * (std::sin(tau * 1.8849555921538759) * 0.002 + 1)) / kRate;
      const double sum = std::sin(phase) + std::sin(2 * phase) * 0.25 + std::sin(3 * phase) / 9 +
                         std::sin(4 * phase) * 0.0625 + std::sin(5 * phase) / 25 + std::sin(6 * phase) / 36 +
                         std::sin(7 * phase) / 49 + std::sin(8 * phase) * 0.015625;
      // The pad's frequency doubles as its starting phase, so the four pads do not swell in step;
      // the level moves between 0.2 and 1.
      const double swell = std::sin(f + tau * 0.6911503837897545) * 0.4 + 0.6;
      const float w = static_cast<float>((swell * sum) * 0.05);
      l[size_t(j)] = l[size_t(j)] + gl * w;
      r[size_t(j)] = r[size_t(j)] + gr * w;
    }
  }

  // Centred bass, a new note every 1.5 s.
  constexpr double kBass[] = {55, 73.4, 65.4, 49};
  double phase = 0;
  for (int64_t j = 0; j < n; ++j) {
    // The four notes repeat every 6 s. Only the phase increment changes at a note border, so the
    // waveform stays continuous.
    const double f = kBass[int64_t((double(j) / kRate) / 1.5) % 4];
    phase = phase + (f * kTwoPi) / kRate;
    const float v = static_cast<float>((std::sin(phase) + std::sin(2 * phase) * 0.3) * 0.06);
    l[size_t(j)] = l[size_t(j)] + v;
    r[size_t(j)] = r[size_t(j)] + v;
  }

  // Hats every 250 ms, 20 degrees right of centre.
  Draws hats(seed);
  BQ hp{0.5690337746913825, -1.138067549382765, 0.5690337746913825, -0.9428060277021068, 0.3333290710634233};
  for (int64_t k = 0; k < n; ++k) {
    const double envelope = std::exp(double(k % 12000) / -900.0);
    // The filter and the noise run through every sample and only the envelope restarts, so hits do
    // not begin with a fresh filter transient.
    const double y = hp.step(hats.noise());
    const float s = static_cast<float>((envelope * y) * 0.08);
    // The gains are the cosine and sine of 65 degrees, matching the pads' pan law at -20.
    l[size_t(k)] = l[size_t(k)] + s * 0.42261827f;
    r[size_t(k)] = r[size_t(k)] + s * 0.9063078f;
  }

  // The seeds are derived by XOR so that the ambience does not repeat the noise sequence the hats
  // draw from the plain seed.
  const std::vector<float> al = ambienceChannel(seed ^ kScoreAmbienceLeftXor, n, 0.13);
  const std::vector<float> ar = ambienceChannel(seed ^ kScoreAmbienceRightXor, n, 0.21);
  for (size_t i = 0; i < size_t(n); ++i) {
    l[i] = l[i] + al[i] * 0.5f;
    r[i] = r[i] + ar[i] * 0.5f;
  }
  return Bed{"score bed (panned pads, centred bass, hats, ambience)", std::move(l), std::move(r), "synthetic"};
}

Bed applause(double seconds, uint64_t seed) {
  const int64_t n = sampleCount(seconds);
  return Bed{"applause (independent transients)", applauseChannel(seed, n),
             applauseChannel(seed ^ kApplauseRightSeedXor, n), "synthetic"};
}

// The section is taken by value, so the caller's filter state is not advanced and one constant
// section can serve several signals.
std::vector<float> filtered(const std::vector<float>& x, BQ section) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(section.step(double(x[i])));
  return out;
}

DiagStimulus extractDiagStimulus(double seconds) {
  const int64_t n = sampleCount(seconds);
  constexpr int64_t kSecond = 48000;
  assert(n >= kSecond);
  DiagStimulus out;
  std::vector<float>& vocal = out.vocal;
  vocal.resize(size_t(n));
  double phase = 0;
  for (int64_t j = 0; j < n; ++j) {
    phase = phase + (((std::sin((double(j) / kRate) * 34.55751918948772) * 0.03 + 1) * 160) * kTwoPi) / kRate;
    const double p = phase;
    const double v = std::sin(p) + std::sin(2 * p) * 0.5 + std::sin(3 * p) / 3 + std::sin(4 * p) * 0.25 +
                     std::sin(5 * p) / 5 + std::sin(6 * p) / 6 + std::sin(7 * p) / 7 + std::sin(8 * p) * 0.125 +
                     std::sin(9 * p) / 9 + std::sin(10 * p) / 10 + std::sin(11 * p) / 11 + std::sin(12 * p) / 12;
    vocal[size_t(j)] = static_cast<float>(v);
  }
  const double rV = rmsOf(vocal.data(), vocal.size());

  // Sibilant bursts: the first 30 ms of every 400 ms, at the vocal's level.
  const std::vector<float> sibilance = SepMetrics::band(noise(0xC0FFEE12345678ull, n), 6000, 10000);
  const size_t from = size_t(std::min(kSecond, n));
  const double rS = rmsOf(sibilance.data() + from, sibilance.size() - from);
  const float sibGain = static_cast<float>(rV / std::max(rS, 1e-12));
  for (int64_t k = 0; k < n; ++k)
    if (k % 19200 <= 1439) vocal[size_t(k)] = vocal[size_t(k)] + sibilance[size_t(k)] * sibGain;

  const double r = rmsOf(vocal.data(), vocal.size());
  scale(vocal, r > 1e-12 ? static_cast<float>(0.1 / r) : static_cast<float>(1e11));
  // Measured again after scaling, because the bed is matched to the level the float samples really
  // have.
  const double gV = rmsOf(vocal.data(), vocal.size());

  out.bedL = SepMetrics::band(noise(0x2545F4914F6CDD1Dull, n), 0, 8000);
  out.bedR = SepMetrics::band(noise(0x9E3779B97F4A7C15ull, n), 0, 8000);
  const double rL = rmsOf(out.bedL.data(), out.bedL.size()), rR = rmsOf(out.bedR.data(), out.bedR.size());
  // Sets the two channels' combined power to twice the vocal's: at 0.1 the root of the summed
  // squares becomes about 0.141. One shared gain preserves the balance between left and right.
  const float bedGain = static_cast<float>(std::sqrt(gV * (gV + gV)) / std::max(std::sqrt(rL * rL + rR * rR), 1e-12));
  scale(out.bedL, bedGain);
  scale(out.bedR, bedGain);
  return out;
}

}  // namespace SepCorpus
