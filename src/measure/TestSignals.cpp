// Test signals of the measurement programmes: the calibration chirp, the tuning sweep and its
// inverse, the low-frequency noise bed and the AGC probe.
#include <algorithm>
#include <cmath>

#include "measure/FftOps.hpp"
#include "platform/MathConstants.hpp"
#include "measure/MeasureDSP.hpp"
#include "measure/SyncMath.hpp"
#include "measure/XorShift.hpp"

namespace MeasureDSP {

namespace {

// Peak of the sweep, about 22 dB below full scale.
constexpr float kSweepAmplitude = 0.08f;
// Seed of the low-frequency bed's noise: fixed, so every run plays the same bed.
constexpr uint64_t kBedSeed = 0x1F0B3D5E7A9C2468ULL;
constexpr double kBedRMS = 0.056567997;

// Exponential sine sweep f0 -> f1 over `seconds`, Int(fs * seconds) samples, no fades.
std::vector<float> expSweep(double fs, double seconds, double f0, double f1) {
  // The cast drops any fraction of a sample, and the clamp is there because converting a negative
  // double to an unsigned type is undefined.
  const auto n = static_cast<std::size_t>(std::max(0.0, fs * seconds));
  std::vector<float> x(n);
  // The phase divides by this logarithm, so f0 and f1 must both be positive and must differ.
  const double logK = std::log(f1 / f0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    // This is the integral of a frequency that grows as f0 * exp(t * logK / seconds), so equal
    // times cover equal ratios: from 40 to 20000 Hz over 4.096 s, the midpoint at 2.048 s is at
    // about 894 Hz.
    const double phase = 2.0 * kPi * f0 * seconds / logK * (std::exp(t * logK / seconds) - 1.0);
    x[i] = static_cast<float>(kSweepAmplitude * std::sin(phase));
  }
  return x;
}

}  // namespace

std::vector<float> calChirp(double fs) {
  const auto n = static_cast<std::size_t>(std::max(0.0, fs * 0.3));
  std::vector<float> x(n, 0.0f);
  // A single sample would make nm1 and T zero, and both are divisors below.
  if (n < 2) return x;
  const double nm1 = static_cast<double>(n - 1);
  // Measured from first to last sample, so the exponent below runs from exactly 0 to 1 and the
  // chirp from 400 to 4000 Hz.
  const double T = nm1 / fs;
  for (std::size_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i);
    const double phase =
        2.0 * kPi * 400.0 * T / std::log(10.0) * (std::pow(10.0, di / (fs * T)) - 1.0);
    // Hann window: zero at both ends and 1 in the middle, so the chirp starts and stops without a
    // click.
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * di / nm1);
    x[i] = static_cast<float>(0.08 * std::cos(phase) * w);
  }
  return x;
}

std::vector<float> tuneSweep(double fs) { return expSweep(fs, 4.096, 40.0, 20000.0); }

// Rebuilds the sweep from its parameters, so the inverse fits only a sweep played with the same
// four values. The reference index and value are the peak of sweep and inverse convolved: the
// position of zero delay and the size of unit gain.
ESSInverse essInverse(double fs, double seconds, double f0, double f1) {
  ESSInverse out;
  std::vector<float> sweep = expSweep(fs, seconds, f0, f1);
  const std::size_t n = sweep.size();
  out.inv.resize(n);
  const double logK = std::log(f1 / f0);
  for (std::size_t i = 0; i < n; ++i) {
    // An exponential sweep dwells longer on low frequencies. Reversed, it starts at the high end,
    // so a weight falling from 1 towards f0 / f1 (1/500 for 40 to 20000 Hz) evens out the
    // product's spectrum.
    const double w = std::exp(-logK * static_cast<double>(i) / (fs * seconds));
    out.inv[i] = static_cast<float>(sweep[n - 1 - i] * w);
  }
  std::vector<float> c = FftOps::convolve(sweep.data(), n, out.inv.data(), n);
  double best = 0;
  int64_t bestIdx = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (std::fabs(c[i]) > best) {
      best = std::fabs(c[i]);
      bestIdx = static_cast<int64_t>(i);
    }
  }
  out.refIdx = bestIdx;
  // The floor keeps the reference usable as a divisor when the sweep is empty.
  out.refVal = std::max(best, 1e-12);
  return out;
}

std::vector<float> lfNoiseBed(double fs, double seconds) {
  const auto n = static_cast<std::size_t>(std::max(0.0, fs * seconds));
  std::vector<float> x(n);
  if (n == 0) return x;
  XorShift rng{kBedSeed};
  for (auto& v : x) v = rng.bipolar();
  // The level is measured after this filter, which removes much of the noise's energy. The fades
  // index up to n - 1, so the result must still hold n samples.
  x = SyncMath::bandPass(x, fs, 25.0, 130.0);
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  const double rms = std::sqrt(sum / static_cast<double>(n));
  const double scale = rms > 0 ? kBedRMS / rms : 0.0;
  for (auto& v : x) v = static_cast<float>(v * scale);
  // 20 ms at each end (960 samples at 48 kHz), but at most half the bed, so the two fades never
  // overlap.
  const auto fade = std::min(n / 2, static_cast<std::size_t>(fs * 0.02));
  for (std::size_t i = 0; i < fade; ++i) {
    const float w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / fade));
    x[i] *= w;
    x[n - 1 - i] *= w;
  }
  return x;
}

std::vector<float> agcProbeStimulus(double fs, double seconds) {
  const auto n = static_cast<std::size_t>(std::max(0.0, fs * seconds));
  std::vector<float> x(n);
  XorShift rng{0x5EECA6C0ULL};
  // One-pole low-pass at 2500 Hz; at 48 kHz the coefficient is about 0.279.
  const double coeff = 1.0 - std::exp(-2.0 * kPi * 2500.0 / fs);
  double lp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const float u = rng.bipolar();
    lp += (u - lp) * coeff;
    // The clamp matters: a negative base with a fractional exponent gives NaN. It also leaves a
    // gap in the second half of each 286 ms period.
    const double pulse = std::pow(std::max(std::sin(2.0 * kPi * 3.5 * t), 0.0), 0.7);
    // Swells between 0.25 and 1 over about 2.2 s, resting at 0.25 for the second half.
    const double slow = 0.25 + 0.75 * std::sqrt(std::max(std::sin(2.0 * kPi * 0.45 * t), 0.0));
    // The floor keeps some noise in the gaps, 34 dB below the envelope's full level.
    const double e = std::max(pulse * slow, 0.02);
    x[i] = static_cast<float>(lp * 0.5 * e);
  }
  return x;
}

}  // namespace MeasureDSP
