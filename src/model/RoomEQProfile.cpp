/*
 * Sweeps the combined gain of a biquad cascade over a fixed frequency grid and stores, beside the
 * sections, the factor that cancels its loudest point.
 */
#include "model/RoomEQProfile.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace {

// |B(e^jw)| / max(|A(e^jw)|, 1e-15) of one section.
double sectionMagnitude(const BiquadCoeffs& c, double w) {
  // Minus w, because the delays z^-1 and z^-2 turn backwards on the unit circle.
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = std::polar(1.0, -2.0 * w);
  const double num = std::abs(double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2);
  const double den = std::abs(1.0 + double(c.a1) * z1 + double(c.a2) * z2);
  return num / std::max(den, 1e-15);
}

}  // namespace

RoomEQProfile RoomEQProfile::make(std::vector<BiquadCoeffs> sections, double sampleRate) {
  RoomEQProfile profile;
  profile.sections = std::move(sections);
  if (profile.sections.empty()) return profile;

  constexpr int kPoints = 400;
  double peak = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < kPoints; ++i) {
    // Equal ratios between points: i = 0 gives 30 Hz and i = 399 gives 20 kHz.
    const double f = 30.0 * std::pow(20000.0 / 30.0, double(i) / double(kPoints - 1));
    const double w = 2.0 * M_PI * f / sampleRate;
    double mag = 1.0;
    for (const BiquadCoeffs& c : profile.sections) mag *= sectionMagnitude(c, w);
    peak = std::max(peak, 20.0 * std::log10(mag + 1e-12));
  }
  // A 6 dB peak gives 10^(-0.3), about 0.50; a -3 dB peak keeps 1.
  profile.trim = peak >= 0.0 ? float(std::pow(10.0, -peak / 20.0)) : 1.0f;
  return profile;
}
