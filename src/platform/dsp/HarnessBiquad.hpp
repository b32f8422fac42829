#pragma once
// Harness::Biquad: one second-order section in double precision for the offline instruments and
// the calibration analysis: coefficients normalised to a0 = 1, direct form I, each run starting
// from zero state. Also the ITU-R BS.1770 K-weighting pair at 48 kHz that loudness and the phone
// recording analysis both apply. Pure; any thread (not the real-time ones: it allocates).
#include <cstddef>
#include <vector>

namespace Harness {

struct Biquad {
  double b0 = 1;
  double b1 = 0;
  double b2 = 0;
  double a1 = 0;
  double a2 = 0;

  // Direct form I with 64-bit state: y = ((b2 x2 + (b1 x1 + b0 x)) - a1 y1) - a2 y2. Each output
  // is y rounded to single precision; the fed-back y1 keeps the unrounded value. Same length as
  // the input (empty for an empty input).
  std::vector<float> run(const float* x, std::size_t n) const;
  std::vector<float> run(const std::vector<float>& x) const { return run(x.data(), x.size()); }
};

// The BS.1770 pre-filter (high shelf) and RLB high-pass, with the standard's 48 kHz coefficients.
Biquad kWeightingShelf48k();
Biquad kWeightingHighPass48k();

// Both sections in order, the second reading the rounded output of the first.
std::vector<float> kWeighted48k(const float* x, std::size_t n);

}  // namespace Harness
