#pragma once
// SepCorpus::BQ: one biquad section with its state, run in transposed direct form II with 64-bit
// coefficients and state (y = b0 x + z1; z1 = z2 + (b1 x - a1 y); z2 = b2 x - a2 y). Built with
// the state at 0. The separation generators, the case builders and SepMetrics::band share it.
// A plain value; any thread.
#include <cmath>

namespace SepCorpus {

struct BQ {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;

  double step(double x) {
    const double y = b0 * x + z1;
    z1 = z2 + (b1 * x - a1 * y);
    z2 = b2 * x - a2 * y;
    return y;
  }

  // The audio-EQ cookbook band-pass with a 0 dB peak at fc (48 kHz), given alpha = sin(w) / (2Q)
  // through the divisor 2Q.
  static BQ bandPass48k(double fc, double twoQ) {
    const double w = (fc * (2 * 3.141592653589793)) / 48000;
    const double alpha = std::sin(w) / twoQ;
    const double a0 = 1 + alpha;
    return BQ{alpha / a0, 0.0, (-alpha) / a0, (std::cos(w) * -2.0) / a0, (1 - alpha) / a0};
  }
};

}  // namespace SepCorpus
