// Harness: the one-pole filters and the six synthetic stereo programmes. Every value built from
// time is double; every combination of samples is single precision, in the grouping written.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"
#include "platform/MathConstants.hpp"

namespace Harness {

namespace {


// Writes the seed straight into the state, where roomIR uses the seeded constructor and its
// replacement for 0; a seed of 0 would stay 0 here.
XorShift generator(uint64_t seed) {
  XorShift g;
  g.s = seed;
  return g;
}

std::vector<float> noise(uint64_t seed, int n) {
  XorShift g = generator(seed);
  std::vector<float> out(size_t(std::max(n, 0)));
  for (auto& v : out) v = g.bipolar();
  return out;
}

// A negative n becomes 0 before the cast, which would otherwise wrap it to a huge size.
size_t count(int n) { return size_t(std::max(n, 0)); }

}  // namespace

// The state starts at 0 and moves the fraction coeff of the remaining distance at each sample. A
// constant input of 1 with coeff 0.35 gives 0.35, then 0.5775. A coeff between 0 and 1 approaches
// the input without overshoot.
std::vector<float> onePoleLP(const std::vector<float>& x, float coeff) {
  std::vector<float> out(x.size());
  float y = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) {
    y = y + coeff * (x[i] - y);
    out[i] = y;
  }
  return out;
}

std::vector<float> onePoleHP(const std::vector<float>& x, float coeff) {
  std::vector<float> out = onePoleLP(x, coeff);
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] - out[i];
  return out;
}

// The voice is the same in both channels, the background noise has its own seed per channel, and
// the burst is on the left only. Both raw and the burst draw from g, so the order and number of
// draws fix the burst's samples.
Item dialogueFilm(int n, double fs) {
  Item it{"dialogueFilm", std::vector<float>(count(n)), std::vector<float>(count(n))};
  XorShift g = generator(0xD1A106);
  std::vector<float> raw(count(n));
  for (auto& v : raw) v = g.bipolar();
  const std::vector<float> hp = onePoleHP(onePoleLP(raw, 0.35f), 0.04f);
  const std::vector<float> aL = onePoleLP(noise(48849, n), 0.12f);
  const std::vector<float> aR = onePoleLP(noise(48850, n), 0.12f);
  for (size_t i = 0; i < count(n); ++i) {
    const double t = double(i) / fs;
    // Two seconds on, one second off.
    const double gate = std::fmod(t, 3.0) < 2 ? 1.0 : 0.0;
    // Only the positive half of a 4 Hz sine passes, giving 125 ms pulses with 125 ms pauses.
    const double shape = gate * std::max(std::sin(t * (8 * kPi)), 0.0);
    const float voice = (hp[i] * static_cast<float>(shape)) * 0.22f;
    float burst = 0.0f;
    const double since = t - 2.5;
    // Measured from absolute time, so it happens once, inside the pause from 2 s to 3 s. The
    // envelope has fallen to about 0.011 when it is cut at 0.25 s.
    if (since > 0 && since < 0.25) {
      const float x = g.bipolar();
      burst = (x * static_cast<float>(std::exp(since * -18.0))) * 0.5f;
    }
    it.l[i] = burst + (voice + aL[i] * 0.05f);
    it.r[i] = voice + aR[i] * 0.05f;
  }
  return it;
}

Item orchestralWide(int n, double fs) {
  Item it{"orchestralWide", std::vector<float>(count(n)), std::vector<float>(count(n))};
  const std::vector<float> nL = onePoleLP(noise(3082, n), 0.2f);
  const std::vector<float> nR = onePoleLP(noise(3083, n), 0.2f);
  const std::vector<float> c = onePoleLP(noise(3084, n), 0.15f);
  for (size_t i = 0; i < count(n); ++i) {
    const double t = double(i) / fs;
    // Swings between 0 and 1 with a period of 4 s. At t = 1 the left gain is 1 and the right 0.2;
    // at t = 3 they are 0 and 1.2.
    const float g = static_cast<float>(std::sin(t * 1.5707963267948966) * 0.5 + 0.5);
    it.l[i] = ((nL[i] * g) + c[i] * 0.3f) * 0.18f;
    it.r[i] = (((1.2f - g) * nR[i]) + c[i] * 0.3f) * 0.18f;
  }
  return it;
}

Item electronicBass(int n, double fs) {
  Item it{"electronicBass", std::vector<float>(count(n)), std::vector<float>(count(n))};
  XorShift g = generator(57836);
  for (size_t i = 0; i < count(n); ++i) {
    const double t = double(i) / fs;
    const double bass = std::sin(t * 345.57519189487726);
    float kick = 0.0f;
    // Time since the last half second. The kick's phase e * (60 - 130e) makes its pitch fall from
    // 60 Hz to 21 Hz at e = 0.15.
    const double e = std::fmod(t, 0.5);
    if (e < 0.15)
      kick = static_cast<float>(std::exp(e * -30.0) * std::sin(e * ((e * -130.0 + 60) * kTwoPi))) * 0.5f;
    float hat = 0.0f;
    const double h = std::fmod(t, 0.25);
    if (h < 0.02) {
      const float x = g.bipolar();
      hat = (x * static_cast<float>(std::exp(h * -300.0))) * 0.15f;
    }
    const float base = static_cast<float>(bass) * 0.25f + kick;
    // Numbers the quarter seconds, so each hat goes to one side and the next to the other: t = 0.3
    // gives beat 1, the right.
    const int64_t beat = static_cast<int64_t>(t * 4);
    if (beat % 2 == 0) {
      it.l[i] = hat + base;
      // Adding 0 turns a negative zero into a positive one, as hat + base does when hat is 0, so
      // the channels agree bit for bit between hats.
      it.r[i] = base + 0.0f;
    } else {
      it.l[i] = base + 0.0f;
      it.r[i] = hat + base;
    }
  }
  return it;
}

Item sparseAcoustic(int n, double fs) {
  Item it{"sparseAcoustic", std::vector<float>(count(n)), std::vector<float>(count(n))};
  struct Note {
    double start, freq;
    float pan;
  };
  constexpr Note kNotes[] = {{0.3, 220, -0.4f}, {1.2, 330, 0.5f}, {2.2, 165, -0.2f},
                             {3.1, 440, 0.3f},  {4.0, 275, -0.6f}, {5.0, 196, 0.6f}};
  const int64_t length = static_cast<int64_t>(fs * 1.2);
  for (const Note& note : kNotes) {
    const int64_t first = static_cast<int64_t>(fs * note.start);
    // The pan only turns down the far side: -0.4 gives gL = 1 and gR = 0.6.
    const float gL = 1.0f - std::max(note.pan, 0.0f);
    const float gR = std::min(note.pan, 0.0f) + 1.0f;
    for (int64_t j = 0; j < length; ++j) {
      const int64_t k = first + j;
      if (k < 0) continue;
      if (k >= n) break;
      const double tau = double(j) / fs;
      const float y = static_cast<float>(std::sin((note.freq * kTwoPi) * tau) * std::exp(tau * -3.5) +
                                         std::exp(tau * -5.0) * (std::sin((note.freq * (4 * kPi)) * tau) * 0.4)) *
                      0.22f;
      // Notes last 1.2 s but can start 0.9 s apart, so they are added to what is already there.
      it.l[size_t(k)] = gL * y + it.l[size_t(k)];
      it.r[size_t(k)] = gR * y + it.r[size_t(k)];
    }
  }
  return it;
}

// Noise changes sides every half second. The filters run over the whole channel after the split,
// so the side just left rings out instead of stopping dead.
Item hardPanned(int n, double fs) {
  std::vector<float> l(count(n)), r(count(n));
  XorShift g = generator(2741);
  for (size_t i = 0; i < count(n); ++i) {
    const double t = double(i) / fs;
    const int64_t seg = static_cast<int64_t>(t + t);
    const float v = g.bipolar() * 0.25f;
    (seg % 2 == 0 ? l : r)[i] = v;
  }
  return Item{"hardPanned", onePoleLP(l, 0.3f), onePoleLP(r, 0.3f)};
}

Item delayPanned(int n, double /*fs*/) {
  constexpr size_t kDelay = 10;
  // With fewer samples the copy loop does not run and the right channel stays silent.
  assert(n >= int(kDelay));
  XorShift g = generator(56858);
  std::vector<float> raw(count(n));
  for (auto& v : raw) v = g.bipolar() * 0.2f;
  Item it{"delayPanned", onePoleLP(raw, 0.4f), std::vector<float>(count(n), 0.0f)};
  // The right channel repeats the left 10 samples later, about 0.21 ms at 48 kHz. The delay is
  // fixed in samples, so its time changes with the rate.
  for (size_t i = kDelay; i < count(n); ++i) it.r[i] = it.l[i - kDelay];
  return it;
}

std::vector<Item> corpus(double fs) {
  const int n = static_cast<int>(fs * 6);
  return {dialogueFilm(n, fs), orchestralWide(n, fs), electronicBass(n, fs),
          sparseAcoustic(n, fs), hardPanned(n, fs),  delayPanned(n, fs)};
}

}  // namespace Harness
