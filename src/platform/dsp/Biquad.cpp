/*
 * Computes coefficients for second-order filter sections and evaluates the magnitude response of a
 * finished section. Each design brings its arguments into range, derives the cosine and a
 * bandwidth term from the angular frequency, and passes six raw coefficients to normalised(),
 * which scales them to a0 = 1 and rounds to float. Nothing here holds filter state, so the same
 * arguments give the same section.
 */
#include "platform/dsp/Biquad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

double biquadMagnitude(const BiquadCoeffs& c, double w) {
  // z^-1 on the unit circle. At w = 0 it is 1, and the result is |b0 + b1 + b2| / |1 + a1 + a2|.
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> num = double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2;
  const std::complex<double> den = 1.0 + double(c.a1) * z1 + double(c.a2) * z2;
  return std::abs(num) / std::abs(den);
}

namespace BiquadDesign {
namespace {

// Angular frequency of f0, kept inside [fs / 100000, 0.499 fs] (about 0.5 Hz to just below
// Nyquist at 48 kHz) so the single-precision poles stay inside the unit circle.
double omega(double fs, double f0) {
  // Infinite and not-a-number frequencies become a quarter of the sample rate, 12 kHz at 48 kHz,
  // because clamp would let not-a-number through.
  const double f = std::isfinite(f0) ? std::clamp(f0, fs * 1e-5, fs * 0.499) : fs * 0.25;
  return 2.0 * M_PI * f / fs;
}

// q and shelf slope: at least 0.01; not-a-number falls back to the Butterworth value.
double positive(double v) { return std::isnan(v) ? kButterworthQ : std::max(v, 0.01); }
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

BiquadCoeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return BiquadCoeffs{float(b0 / a0), float(b1 / a0), float(b2 / a0), float(a1 / a0), float(a2 / a0)};
}

}  // namespace

BiquadCoeffs identity() { return BiquadCoeffs{}; }

BiquadCoeffs peaking(double fs, double f0, double gainDB, double q) {
  // Dividing by 40 gives the square root of the linear gain. It is applied once above and once
  // below the fraction, so the peak reaches a squared: 6 dB gives a = 1.413 and a peak of 1.995.
  // At 0 dB both halves are equal and the signal passes unchanged.
  const double a = std::pow(10.0, finiteOrZero(gainDB) / 40.0);
  const double w = omega(fs, f0);
  const double alpha = std::sin(w) / (2.0 * positive(q));
  const double c = std::cos(w);
  return normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

namespace {

double shelfAlpha(double a, double w, double slope) {
  // With the slope capped at 1, inner stays at 2 or more. Slope 1 gives exactly 2, so alpha is
  // 0.707 sin(w), the same as a Butterworth q.
  const double s = std::min(positive(slope), 1.0);
  const double inner = (a + 1.0 / a) * (1.0 / s - 1.0) + 2.0;
  return std::sin(w) / 2.0 * std::sqrt(std::max(inner, 0.0));
}

}  // namespace

// The gain is a squared at 0 Hz and falls to 1 at Nyquist.
BiquadCoeffs lowShelf(double fs, double f0, double gainDB, double slope) {
  const double a = std::pow(10.0, finiteOrZero(gainDB) / 40.0);
  const double w = omega(fs, f0);
  const double c = std::cos(w);
  const double k = 2.0 * std::sqrt(a) * shelfAlpha(a, w, slope);
  return normalised(a * ((a + 1.0) - (a - 1.0) * c + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                    a * ((a + 1.0) - (a - 1.0) * c - k), (a + 1.0) + (a - 1.0) * c + k,
                    -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - k);
}

// Mirrors lowShelf by flipping the sign of each cosine and of b1 and a1, so the full gain sits at
// Nyquist and 0 Hz keeps gain 1.
BiquadCoeffs highShelf(double fs, double f0, double gainDB, double slope) {
  const double a = std::pow(10.0, finiteOrZero(gainDB) / 40.0);
  const double w = omega(fs, f0);
  const double c = std::cos(w);
  const double k = 2.0 * std::sqrt(a) * shelfAlpha(a, w, slope);
  return normalised(a * ((a + 1.0) + (a - 1.0) * c + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                    a * ((a + 1.0) + (a - 1.0) * c - k), (a + 1.0) - (a - 1.0) * c + k,
                    2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - k);
}

BiquadCoeffs lowPass(double fs, double f0, double q) {
  const double w = omega(fs, f0);
  const double alpha = std::sin(w) / (2.0 * positive(q));
  const double c = std::cos(w);
  // The numerator is zero at Nyquist and the gain at 0 Hz is 1; at f0 the gain equals q.
  return normalised((1.0 - c) * 0.5, 1.0 - c, (1.0 - c) * 0.5, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoeffs highPass(double fs, double f0, double q) {
  const double w = omega(fs, f0);
  const double alpha = std::sin(w) / (2.0 * positive(q));
  const double c = std::cos(w);
  return normalised((1.0 + c) * 0.5, -(1.0 + c), (1.0 + c) * 0.5, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

std::array<BiquadCoeffs, 2> linkwitzRileyLowPass(double fs, double f0) {
  const BiquadCoeffs s = lowPass(fs, f0, kButterworthQ);
  // Each section has gain 0.707 at f0, so the pair gives 0.5, about -6 dB. The coefficients are
  // equal, but each section needs its own BiquadState.
  return {s, s};
}

std::array<BiquadCoeffs, 2> linkwitzRileyHighPass(double fs, double f0) {
  const BiquadCoeffs s = highPass(fs, f0, kButterworthQ);
  return {s, s};
}

}  // namespace BiquadDesign
