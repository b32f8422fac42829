#pragma once
// Biquad: one second-order IIR section in single precision. BiquadCoeffs holds b0, b1, b2, a1,
// a2 with a0 = 1 (denominator 1 + a1 z^-1 + a2 z^-2); BiquadState holds the two state values of
// the transposed direct form II. process() runs on any thread, the real-time ones included (no
// allocation, no lock); a state must not be shared between threads.
#include <array>

#include "platform/DeclaredFields.hpp"

#define BIQUAD_COEFFS_FIELDS(F) \
  F(float, b0, = 1.0f)          \
  F(float, b1, = 0.0f)          \
  F(float, b2, = 0.0f)          \
  F(float, a1, = 0.0f)          \
  F(float, a2, = 0.0f)

struct BiquadCoeffs {
  DECLARED_FIELDS(BIQUAD_COEFFS_FIELDS)

  bool operator==(const BiquadCoeffs&) const = default;
};

struct BiquadState {
  float z1 = 0.0f;
  float z2 = 0.0f;

  void reset() { z1 = z2 = 0.0f; }

  // One sample: y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y (in this order).
  float process(const BiquadCoeffs& c, float x) {
    const float y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
  }

  // Filters n samples in place (the same arithmetic as process(), with the state and the
  // coefficients held in registers for the block).
  void processBlock(const BiquadCoeffs& c, float* data, int n) {
    const float b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    float s1 = z1, s2 = z2;
    for (int i = 0; i < n; ++i) {
      const float x = data[i];
      const float y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      data[i] = y;
    }
    z1 = s1;
    z2 = s2;
  }
};

// |H(e^{jw})| of one section at w radians per sample, evaluated in double precision.
double biquadMagnitude(const BiquadCoeffs& c, double w);

// The section designs the render core and the measurement code use (the audio-EQ cookbook
// forms, computed in double precision and stored in single). fs and f0 in Hz; gains in dB.
// Arguments out of range are brought back so the result is always finite: f0 into
// [fs / 100000, 0.499 fs], q and slope to at least 0.01 (slope at most 1), a non-finite gain
// to 0 dB. (Single-precision sections at a few hertz with a high q sit on the edge of
// stability; callers keep to audio frequencies.) Any thread.
namespace BiquadDesign {

inline constexpr double kButterworthQ = 0.70710678118654752;

BiquadCoeffs identity();
BiquadCoeffs peaking(double fs, double f0, double gainDB, double q);
// slope: the cookbook's shelf slope S (1 = steepest without overshoot).
BiquadCoeffs lowShelf(double fs, double f0, double gainDB, double slope = 1.0);
BiquadCoeffs highShelf(double fs, double f0, double gainDB, double slope = 1.0);
BiquadCoeffs lowPass(double fs, double f0, double q = kButterworthQ);
BiquadCoeffs highPass(double fs, double f0, double q = kButterworthQ);
// Fourth-order Linkwitz-Riley: two identical second-order Butterworth sections in cascade.
// The low and high halves sum to an all-pass (flat magnitude) at the crossover.
std::array<BiquadCoeffs, 2> linkwitzRileyLowPass(double fs, double f0);
std::array<BiquadCoeffs, 2> linkwitzRileyHighPass(double fs, double f0);

}  // namespace BiquadDesign
